// The way to a path walked one name at a time as the kernel walks it, on descriptors, so that what
// is judged on the way is what the way goes through. Not thread-safe: one walk, one thread.
#ifndef ZELTAR_UTIL_WAY_WALK_H
#define ZELTAR_UTIL_WAY_WALK_H

#include <util/fs.h>

#include <sys/stat.h>

#include <vector>

/**
 * Walks path, made absolute against the working directory (never canonical), from the root: each
 * name is looked up with O_PATH | O_NOFOLLOW in the folder reached, a link is read through the
 * descriptor it was looked up on and what it leads to walked in its place, ".." goes up from the
 * folder reached. The caller judges each name Next() finds, then follows it (a link), enters it (a
 * folder) or stops.
 */
class WayWalk
{
public:
    explicit WayWalk(const fs::path& path);
    ~WayWalk();
    WayWalk(const WayWalk&) = delete;
    WayWalk& operator=(const WayWalk&) = delete;

    /** Looks up the next name; false at the end of the way or where the walk failed (Failed()). */
    bool Next();
    /** The walk could not go on: the path, a folder on the way or a link could not be read. */
    bool Failed() const { return m_failed; }

    const fs::path& Absolute() const { return m_absolute; }
    /** The folder the name was looked up in, and its stat. */
    const fs::path& Folder() const { return m_at; }
    const struct stat& FolderStat() const { return m_folder_st; }
    /** The folder the name was looked up in, plus the name. */
    const fs::path& Name() const { return m_next; }
    /** No name is left behind this one (links followed so far). */
    bool Last() const { return m_rest.empty(); }
    /** Whether the name is there; if not, the errno of its look-up. */
    bool Found() const { return m_step != -1; }
    int Error() const { return m_error; }
    const struct stat& Stat() const { return m_st; }
    bool IsLink() const { return Found() && S_ISLNK(m_st.st_mode); }
    bool IsFolder() const { return Found() && S_ISDIR(m_st.st_mode); }
    int LinksFollowed() const { return m_links; }

    /** Walks what the link found last leads to in its place; false (and Failed()) where it cannot be read. */
    bool FollowLink();
    /** Goes into the folder found last. */
    void Enter();
    /** The descriptor of the folder reached, which the caller then owns. */
    int TakeFolder();

private:
    void Push(const fs::path& way);
    void ResetFolder(int fd);

    fs::path m_absolute;
    // The names still to walk, the next one last.
    std::vector<fs::path> m_rest;
    int m_folder{-1};
    struct stat m_folder_st{};
    fs::path m_at{"/"};
    fs::path m_next;
    int m_step{-1};
    int m_error{0};
    struct stat m_st{};
    int m_links{0};
    bool m_failed{false};
};

#endif // ZELTAR_UTIL_WAY_WALK_H
