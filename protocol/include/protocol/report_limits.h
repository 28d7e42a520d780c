#pragma once

#include <cstddef>

// What a run's report to the fleet may hold, in bytes of UTF-8: the server
// refuses a report past them, so the workstation cuts its report to fit them
// rather than lose it.
namespace protocol {

// The whole body.
inline constexpr std::size_t MaxReportBytes = std::size_t{64} * 1024;
// The host name, the version, a started module's name.
inline constexpr std::size_t MaxReportNameBytes = 255;
// The folder, the problem, a failure's file or reason.
inline constexpr std::size_t MaxReportTextBytes = 4096;
inline constexpr std::size_t MaxReportFailures = 200;

} // namespace protocol
