// Test access to a closed database's directory through plain LevelDB, bypassing the wrapper:
// what is really on disk, keys and values byte for byte. Test-only; one thread per handle.
#ifndef ZELTAR_TEST_UTIL_RAW_LEVELDB_H
#define ZELTAR_TEST_UTIL_RAW_LEVELDB_H

#include <util/fs.h>

#include <leveldb/db.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

/** A plain LevelDB handle on the directory (created when missing). */
inline std::unique_ptr<leveldb::DB> OpenRaw(const fs::path& path)
{
    leveldb::Options options;
    options.create_if_missing = true;
    options.compression = leveldb::kNoCompression;
    leveldb::DB* db{nullptr};
    const leveldb::Status status{leveldb::DB::Open(options, fs::PathToUtf8String(path), &db)};
    EXPECT_TRUE(status.ok()) << status.ToString();
    return std::unique_ptr<leveldb::DB>{db};
}

/** Every entry of the database, read with a raw iterator in key order. */
inline std::map<std::string, std::string> RawEntries(const fs::path& path)
{
    std::map<std::string, std::string> entries;
    const auto db{OpenRaw(path)};
    std::unique_ptr<leveldb::Iterator> it{db->NewIterator({})};
    for (it->SeekToFirst(); it->Valid(); it->Next()) entries.emplace(it->key().ToString(), it->value().ToString());
    return entries;
}

#endif // ZELTAR_TEST_UTIL_RAW_LEVELDB_H
