#ifndef ZELTAR_TEST_UTIL_SOURCE_PATHS_H
#define ZELTAR_TEST_UTIL_SOURCE_PATHS_H

// Folders of the source tree that tests read at run time. The build writes their definitions
// into one generated file, so that no other object records where the tree was cloned and the
// compiler cache shares them between clones. Every test source sees this header first.
extern const char zeltar_test_data_dir[];
extern const char zeltar_test_ipfs_dir[];

#define ZELTAR_TEST_DATA_DIR zeltar_test_data_dir
#define ZELTAR_TEST_IPFS_DIR zeltar_test_ipfs_dir

#endif // ZELTAR_TEST_UTIL_SOURCE_PATHS_H
