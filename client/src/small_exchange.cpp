/*
 * Sends one small HTTP request with libcurl and collects the whole answer body in memory, up to a
 * byte cap. exchangeSmall configures a fresh easy handle from the request, and collect appends
 * each chunk through Collected. A failed transfer leaves libcurl's text in answer.error, and the
 * status is read only after success.
 */
#include "client/small_exchange.h"

#include "curl_exchange.h"

#include <curl/curl.h>

#include <memory>

namespace client {

namespace {

struct Collected {
    QByteArray* body;
    qsizetype limit;
};

size_t collect(char* data, size_t size, size_t count, void* out) {
    auto* collected = static_cast<Collected*>(out);
    const size_t bytes = size * count;
    // Returning 0 makes libcurl end the transfer with a write error, so a body past the cap fails
    // the request instead of being cut short.
    if (collected->body->size() + static_cast<qsizetype>(bytes) > collected->limit)
        return 0;
    collected->body->append(data, static_cast<qsizetype>(bytes));
    return bytes;
}

struct CurlCleanup {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListCleanup {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

} // namespace

SmallAnswer exchangeSmall(const QString& url, const SmallRequest& request) {
    initHttp();
    SmallAnswer answer;
    const std::unique_ptr<CURL, CurlCleanup> curl(curl_easy_init());
    if (!curl) {
        answer.error = QStringLiteral("libcurl could not start");
        return answer;
    }
    curl_slist* list = nullptr;
    for (const QByteArray& header : request.headers)
        if (curl_slist* more = curl_slist_append(list, header.constData()))
            list = more;
    const std::unique_ptr<curl_slist, ListCleanup> headers(list);
    const QByteArray address = url.toUtf8();
    char error[CURL_ERROR_SIZE] = "";
    Collected collected{&answer.body, request.maxAnswerBytes};
    CURL* handle = curl.get();
    curl_easy_setopt(handle, CURLOPT_URL, address.constData());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.constData());
    if (!request.body.isEmpty()) {
        // libcurl does not copy these fields, so request.body must stay alive until perform
        // returns, as it does here.
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.constData());
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
    }
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    // The same limit bounds the whole transfer and the connect on its own.
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.limit.count()));
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.limit.count()));
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &collected);
    // An empty proxy turns off every proxy, including any set in the environment.
    if (request.direct)
        curl_easy_setopt(handle, CURLOPT_PROXY, "");
    if (curl_easy_perform(handle) != CURLE_OK)
        answer.error = QString::fromLocal8Bit(error);
    else
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &answer.status);
    return answer;
}

} // namespace client
