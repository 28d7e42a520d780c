#pragma once

#include "platform/file_version.h"

#include <QtGlobal>

#include <cstddef>
#include <ctime>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <sys/stat.h>

namespace server {

// Answers kept in memory, each for one version of one file (its device and
// inode): an answer is found only for the very version it was made from, so a
// file written or replaced since is never answered from memory. Safe from any
// thread.
template <class Answer> class AnswerCache {
public:
    explicit AnswerCache(std::size_t capacityBytes) : m_capacity(capacityBytes) {}

    // The answer kept for exactly this version, or null.
    std::shared_ptr<const Answer> find(const platform::FileVersion& version) const {
        const std::lock_guard lock(m_mutex);
        const auto it = m_entries.find(Key{version.device, version.inode});
        if (it == m_entries.end() || !(it->second.version == version))
            return nullptr;
        return it->second.answer;
    }

    // Keeps answer, which costs bytes, for version, in place of what the same
    // file had. Entries make room for it when the capacity would be passed;
    // an answer larger than the whole capacity is not kept.
    void put(const platform::FileVersion& version, std::shared_ptr<const Answer> answer,
             std::size_t bytes) {
        const std::lock_guard lock(m_mutex);
        const Key key{version.device, version.inode};
        if (const auto it = m_entries.find(key); it != m_entries.end()) {
            m_bytes -= it->second.bytes;
            m_entries.erase(it);
        }
        if (bytes > m_capacity)
            return;
        while (m_bytes + bytes > m_capacity && !m_entries.empty()) {
            m_bytes -= m_entries.begin()->second.bytes;
            m_entries.erase(m_entries.begin());
        }
        m_entries.emplace(key, Entry{version, std::move(answer), bytes});
        m_bytes += bytes;
    }

    std::size_t bytes() const {
        const std::lock_guard lock(m_mutex);
        return m_bytes;
    }
    std::size_t count() const {
        const std::lock_guard lock(m_mutex);
        return m_entries.size();
    }

private:
    struct Key {
        quint64 device = 0;
        quint64 inode = 0;
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const noexcept {
            return std::hash<quint64>()(k.inode) ^ (std::hash<quint64>()(k.device) << 1);
        }
    };
    struct Entry {
        platform::FileVersion version;
        std::shared_ptr<const Answer> answer;
        std::size_t bytes = 0;
    };

    mutable std::mutex m_mutex;
    std::unordered_map<Key, Entry, KeyHash> m_entries;
    std::size_t m_bytes = 0;
    const std::size_t m_capacity;
};

// Whether bytes read from a file whose status after the reading was info may
// be kept for later requests, now being a real time taken after that status.
// A write stamps the change time from a coarse clock, so two writes within
// one of its ticks may leave the version as it was; a file last changed a
// whole second before now cannot be written again with that change time.
bool settledForKeeping(const struct stat& info, const timespec& now);

} // namespace server
