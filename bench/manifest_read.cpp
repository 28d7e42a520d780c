// Measures how long reading a manifest takes as it grows: for each entry count
// given, builds a manifest of that many files, then reads it back with
// Manifest::fromJson a number of times and prints, one line per count:
//   entries bytes median_ms min_ms max_ms
// Used by manifest_bench.sh; it links only the manifest's public interface, so
// the same source builds against older versions of it.
#include "protocol/manifest.h"

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char* argv[]) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s REPEAT ENTRIES...\n", argv[0]);
        return 64;
    }
    const int repeat = std::max(1, std::atoi(argv[1]));
    for (int a = 2; a < argc; ++a) {
        const long entries = std::atol(argv[a]);
        std::vector<protocol::ManifestFile> files;
        files.reserve(std::size_t(entries));
        for (long i = 0; i < entries; ++i) {
            protocol::ManifestFile f;
            f.name = QStringLiteral("Pasta%1/Arquivo%2.dll").arg(i % 97).arg(i);
            f.size = 4096 + i;
            f.sha256 = QByteArray(32, char(i & 0x7f));
            files.push_back(std::move(f));
        }
        const QByteArray json = protocol::Manifest(std::move(files)).toJson();
        std::vector<double> ms;
        for (int r = 0; r < repeat; ++r) {
            const auto start = std::chrono::steady_clock::now();
            const protocol::Manifest read = protocol::Manifest::fromJson(json);
            const std::chrono::duration<double, std::milli> took =
                std::chrono::steady_clock::now() - start;
            if (long(read.files().size()) != entries) {
                std::fprintf(stderr, "read %zu of %ld entries\n", read.files().size(), entries);
                return 1;
            }
            ms.push_back(took.count());
        }
        std::sort(ms.begin(), ms.end());
        std::printf("%ld %lld %.1f %.1f %.1f\n", entries, static_cast<long long>(json.size()),
                    ms[ms.size() / 2], ms.front(), ms.back());
        std::fflush(stdout);
    }
    return 0;
}
