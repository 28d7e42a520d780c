/*
 * Keeps at most one current update run and a first-in first-out list of waiting ones, dropping any
 * request equal to one already current or waiting.
 */
#include "launcher/update_run_queue.h"

#include <algorithm>

bool UpdateRunQueue::sameRun(const UpdateRunRequest& a, const UpdateRunRequest& b) {
    return a.startsModule == b.startsModule &&
           a.moduleName == b.moduleName && // as the files are named: case counts
           a.additionalFiles == b.additionalFiles;
}

// With nothing current the request becomes current at once and the caller should start it.
UpdateRunQueue::Admission UpdateRunQueue::admit(const UpdateRunRequest& request) {
    if (!m_current) {
        m_current = request;
        return Admission::StartNow;
    }
    const auto matches = [&](const UpdateRunRequest& r) {
        return sameRun(r, request);
    };
    if (matches(*m_current) || std::any_of(m_waiting.begin(), m_waiting.end(), matches))
        return Admission::AlreadyQueued;
    m_waiting.push_back(request);
    return Admission::Queued;
}

// Clears the current run and promotes the oldest waiting one, which is returned; with none
// waiting, nothing is current afterwards.
std::optional<UpdateRunRequest> UpdateRunQueue::finishCurrent() {
    m_current.reset();
    if (m_waiting.empty())
        return std::nullopt;
    m_current = m_waiting.front();
    m_waiting.pop_front();
    return m_current;
}
