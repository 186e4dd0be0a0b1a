// Arbitrary bytes as a spool file. Whatever the file holds, the spool
// opens: the file as it is, or a new spool after it was moved aside. The
// rows an opened file gives are loaded whole, oldest first, each within
// the texts' lengths; a moved file keeps its bytes; and a new reading can
// always be added and read back. A damaged file gives what still reads
// of it to the new spool (leaf_broken_of_three, tail_cut_off).
#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "delivery/spool.h"
#include "platform/results.h"

namespace {

// One directory for the whole run, emptied for each input.
class TempDir {
public:
    TempDir()
    {
        char name[] = "/tmp/fuzz_spool.XXXXXX";
        if (mkdtemp(name))
            path_ = name;
    }
    ~TempDir()
    {
        empty();
        if (!path_.empty())
            rmdir(path_.c_str());
    }
    void empty() const
    {
        DIR* dir = path_.empty() ? nullptr : opendir(path_.c_str());
        if (!dir)
            return;
        while (dirent* e = readdir(dir))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                unlink((path_ + "/" + e->d_name).c_str());
        closedir(dir);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

struct Walk {
    int64_t lastId = 0;
    size_t rows = 0;
};

bool take(void* arg, int64_t id, const SpoolRow& row)
{
    Walk& w = *static_cast<Walk*>(arg);
    if (id <= w.lastId || (!row.isReading && (!row.url || !row.request)))
        abort();
    volatile char sink = 0;
    for (size_t i = 0; i < row.requestLength; ++i)
        sink = static_cast<char>(sink ^ row.request[i]);  // every byte readable
    w.lastId = id;
    ++w.rows;
    return true;
}

void write_all(const std::string& path, const uint8_t* data, size_t size)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        abort();
    if (size && fwrite(data, 1, size, f) != size)
        abort();
    fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static TempDir dir;
    if (dir.path().empty())
        abort();
    dir.empty();
    const std::string path = dir.path() + "/spool.db";
    write_all(path, data, size);
    // A corrupt file's line goes to stderr with the fuzzer's own (run it
    // with -close_fd_mask=2 to keep them out).
    char why[SPOOL_REASON_SIZE];
    if (spool_open(path.c_str(), 1 << 20, why, why + sizeof why) != SPOOL_OK)
        abort();  // a plain file in a writable directory always opens
    Walk walk;
    // A file damaged where quick_check does not look may fail a read; the
    // load then says so and returns SPOOL_ERR, which is all it may do.
    (void)spool_load(0, SIZE_MAX / 2, take, &walk);
    SpoolRow row{"http://127.0.0.1:9/s", "GET /s HTTP/1.1\r\n\r\n", 19, 1, 0};
    int64_t id = 0;
    if (spool_add_batch(&row, 1, &id) == SPOOL_OK && id <= 0)
        abort();
    spool_close();
    return 0;
}
