#pragma once
// A small tmpfs of the test's own, for a full or read-only file system.
// Mounting needs the right to mount (root, or a user namespace); where
// that is missing, `path` stays empty and `why` says so, for a skip.
#include <string>

struct Tmpfs {
    explicit Tmpfs(size_t bytes);
    ~Tmpfs();
    Tmpfs(const Tmpfs&) = delete;
    Tmpfs& operator=(const Tmpfs&) = delete;

    // Remounts it read-only (or writable again). False when refused.
    bool setReadOnly(bool readOnly);

    std::string path;  // the mount point; empty when it could not be mounted
    std::string why;   // why not
    size_t bytes = 0;
};
