// Replays every file of the given directories (or the given files) through
// the fuzz target once, so each corpus doubles as a regression suite.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool read_whole(const std::string& path, std::vector<uint8_t>& out)
{
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return false;
    uint8_t chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0)
        out.insert(out.end(), chunk, chunk + n);
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

int replay_file(const std::string& path)
{
    std::vector<uint8_t> data;
    if (!read_whole(path, data)) {
        fprintf(stderr, "replay: cannot read %s\n", path.c_str());
        return 1;
    }
    // Copy into an exact-size heap block so ASan sees reads past the end.
    uint8_t* copy = static_cast<uint8_t*>(malloc(data.size() ? data.size() : 1));
    if (!data.empty())
        memcpy(copy, data.data(), data.size());
    LLVMFuzzerTestOneInput(copy, data.size());
    free(copy);
    return 0;
}

int replay_path(const std::string& path, int& count)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        fprintf(stderr, "replay: no such path %s\n", path.c_str());
        return 1;
    }
    if (!S_ISDIR(st.st_mode)) {
        ++count;
        return replay_file(path);
    }
    DIR* dir = opendir(path.c_str());
    if (!dir)
        return 1;
    int failures = 0;
    while (struct dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        failures += replay_path(path + "/" + name, count);
    }
    closedir(dir);
    return failures;
}

}  // namespace

int main(int argc, char** argv)
{
    int failures = 0;
    int count = 0;
    for (int i = 1; i < argc; ++i)
        failures += replay_path(argv[i], count);
    printf("replayed %d inputs\n", count);
    return failures ? 1 : 0;
}
