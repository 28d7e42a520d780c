#pragma once

#include <QtGlobal>

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

namespace server {

// What the access log says of one answered request. The texts are borrowed
// from the request for the time of the call.
struct AccessRecord {
    timespec at{}; // when the answer ended, real time
    std::string_view address;
    std::string_view method;
    std::string_view target; // as the client sent it
    int status = 0;
    unsigned long long sentBytes = 0; // of the body
    std::chrono::microseconds took{0};
    std::string_view note; // after the line, such as " cut: connection ended"
};

// Appends one line of the access log, without its line break, to out:
// 2026-01-02T03:04:05.678Z 10.0.0.7 "GET /download?file=a" 200 15 0.250ms
// What came from the client is escaped (see logEscaped). Written once per
// request: no allocation beyond out's growth, and the date of a second is
// worked out once per thread.
void appendAccessLine(std::string& out, const AccessRecord& record);

// The bytes of a connection the client has acknowledged so far, headers
// included; 0 when the system cannot tell.
quint64 bytesAcked(int socket);

} // namespace server
