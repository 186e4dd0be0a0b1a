// Where the spool may live (delivery/spool_place.h).
#include "delivery/spool_place.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/results.h"
#include "platform/str.h"

namespace spool_place {

namespace {

int refuse(char* why, const char* whyEnd, const char* text)
{
    if (why && whyEnd > why)
        (void)strcat1(why, whyEnd, text);
    return SPOOL_ERR;
}

// A new file, 0600 whatever the umask; never through a symlink made in
// the meantime.
int create(const char* path, char* why, const char* whyEnd)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return refuse(why, whyEnd, "unable to open database file");  // SQLite's words for it
    int rc = fchmod(fd, 0600);
    (void)close(fd);
    return rc == 0 ? SPOOL_OK : refuse(why, whyEnd, "cannot make it readable by its owner alone");
}

}  // namespace

int settle(const char* given, char* resolved, const char* resolvedEnd, char* why,
           const char* whyEnd)
{
    resolved[0] = '\0';
    struct stat st {};
    if (lstat(given, &st) != 0) {
        if (errno != ENOENT)
            return refuse(why, whyEnd, "unable to open database file");
        if (!strcat1(resolved, resolvedEnd, given))
            return refuse(why, whyEnd, "no usable path");
        return create(given, why, whyEnd);
    }
    if (S_ISLNK(st.st_mode)) {
        // Followed to its target, so that a rename aside moves the file,
        // never the link.
        char target[PATH_MAX];
        if (!realpath(given, target))
            return refuse(why, whyEnd, "a symlink to nothing");
        if (stat(target, &st) != 0)
            return refuse(why, whyEnd, "unable to open database file");
        if (!strcat1(resolved, resolvedEnd, target))
            return refuse(why, whyEnd, "no usable path");
    } else if (!strcat1(resolved, resolvedEnd, given)) {
        return refuse(why, whyEnd, "no usable path");
    }
    if (!S_ISREG(st.st_mode))
        return refuse(why, whyEnd, S_ISDIR(st.st_mode) ? "not a regular file (a directory)"
                                                       : "not a regular file");
    return SPOOL_OK;
}

}  // namespace spool_place
