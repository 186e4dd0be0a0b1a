/*
 * Mounts a size-limited tmpfs on a fresh temporary directory and removes both with the object.
 * `path` is set only once the mount has worked, so an empty path tells the other members that
 * there is nothing to unmount or remount.
 */
#include "kit/tmpfs.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kit/process.h"

Tmpfs::Tmpfs(size_t size) : bytes(size)
{
    std::string dir = make_temp_dir();
    if (dir.empty()) {
        why = "no temporary directory";
        return;
    }
    std::string data = "size=" + std::to_string(size) + ",mode=0755";
    if (mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, data.c_str()) != 0) {
        why = std::string("mounting a tmpfs is not permitted here: ") + strerror(errno);
        remove_tree(dir);
        return;
    }
    path = dir;
}

Tmpfs::~Tmpfs()
{
    if (path.empty())
        return;
    (void)umount2(path.c_str(), MNT_DETACH);
    remove_tree(path);
}

bool Tmpfs::setReadOnly(bool readOnly)
{
    std::string data = "size=" + std::to_string(bytes);
    // A remount replaces the mount's flags, so nosuid and nodev are given again.
    unsigned long flags = MS_REMOUNT | MS_NOSUID | MS_NODEV | (readOnly ? MS_RDONLY : 0);
    return !path.empty() && mount("tmpfs", path.c_str(), "tmpfs", flags, data.c_str()) == 0;
}
