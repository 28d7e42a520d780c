#include "curl_exchange.h"

#include "platform/sha256.h"

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

namespace client {

void initHttp() {
    static std::once_flag once;
    std::call_once(once, [] {
        platform::initCrypto(); // first, so that its settings hold for libcurl's use too
        curl_global_init(CURL_GLOBAL_DEFAULT);
    });
}

namespace {

QString statusLineVersion(long curlVersion) {
    switch (curlVersion) {
    case CURL_HTTP_VERSION_1_0:
        return QStringLiteral("HTTP/1.0");
    case CURL_HTTP_VERSION_2_0:
        return QStringLiteral("HTTP/2.0");
    case CURL_HTTP_VERSION_3:
        return QStringLiteral("HTTP/3.0");
    default:
        return QStringLiteral("HTTP/1.1");
    }
}

} // namespace

struct PooledHandle {
    struct EasyCleanup {
        void operator()(CURL* c) const { curl_easy_cleanup(c); }
    };
    struct MultiCleanup {
        void operator()(CURLM* m) const { curl_multi_cleanup(m); }
    };
    std::unique_ptr<CURL, EasyCleanup> easy;
    std::unique_ptr<CURLM, MultiCleanup> multi;
};

namespace {

// The handles of the process. A handle keeps its connections (in its multi
// handle's cache) while it waits here, so the next exchange on it to the same
// server reuses one; the most recently given back is taken first, as its
// connection is the least likely to have been closed meanwhile.
class HandleSet {
public:
    std::unique_ptr<PooledHandle> take() {
        std::unique_lock lock(m_lock);
        m_available.wait(lock, [this] { return m_taken < CurlExchange::MaxConcurrentExchanges; });
        ++m_taken;
        if (!m_idle.empty()) {
            std::unique_ptr<PooledHandle> handle = std::move(m_idle.back());
            m_idle.pop_back();
            return handle;
        }
        lock.unlock();
        try {
            return create();
        } catch (...) {
            giveBack(nullptr);
            throw;
        }
    }

    void giveBack(std::unique_ptr<PooledHandle> handle) {
        {
            const std::lock_guard guard(m_lock);
            --m_taken;
            if (handle)
                m_idle.push_back(std::move(handle));
        }
        m_available.notify_one();
    }

private:
    static std::unique_ptr<PooledHandle> create() {
        auto handle = std::make_unique<PooledHandle>();
        handle->easy.reset(curl_easy_init());
        handle->multi.reset(curl_multi_init());
        if (!handle->easy || !handle->multi)
            throw ERESTException(
                QStringLiteral("REST request failed: cannot start the HTTP layer"));
        return handle;
    }

    std::mutex m_lock;
    std::condition_variable m_available;
    int m_taken = 0;
    std::vector<std::unique_ptr<PooledHandle>> m_idle;
};

// Never freed: an exchange on a detached thread may still end while the
// process exits.
HandleSet& handles() {
    static auto* const set = new HandleSet;
    return *set;
}

} // namespace

CurlExchange::CurlExchange() {
    initHttp();
}

CurlExchange::~CurlExchange() {
    release();
}

CurlExchange::Outcome CurlExchange::perform(const QByteArray& url, const QList<QByteArray>& headers,
                                            const TransferLimits& limits, BodySink sink) {
    prepare(url, headers, limits, std::move(sink));
    m_pulling = false;
    while (!m_done) {
        turn();
        if (!m_done)
            waitForActivity();
    }
    Outcome out = describe(m_result);
    release();
    return out;
}

void CurlExchange::begin(const QByteArray& url, const QList<QByteArray>& headers,
                         const TransferLimits& limits, qint64 maxBody) {
    m_pulled.clear();
    m_pulledBytes = 0;
    m_tooLarge = false;
    m_paused = false;
    m_pulling = true;
    prepare(url, headers, limits, [this, maxBody](long, const char* data, std::size_t size) {
        m_pulledBytes += qint64(size);
        if (maxBody > 0 && m_pulledBytes > maxBody) {
            m_tooLarge = true;
            return false;
        }
        m_pulled.append(data, qsizetype(size));
        return true;
    });
}

QByteArray CurlExchange::read() {
    while (m_pulled.isEmpty() && !m_done) {
        if (m_paused) {
            // May hand over what libcurl kept back, at once.
            m_paused = false;
            curl_easy_pause(easy(), CURLPAUSE_CONT);
            continue;
        }
        turn();
        if (m_pulled.isEmpty() && !m_done)
            waitForActivity();
    }
    return std::exchange(m_pulled, QByteArray());
}

CurlExchange::Ending CurlExchange::end() {
    m_pulling = false;
    // An exchange abandoned before its end has not failed.
    Ending ending{describe(m_done ? m_result : CURLE_OK), m_tooLarge};
    // Abandons what is still running.
    release();
    m_pulled.clear();
    return ending;
}

void CurlExchange::turn() {
    int running = 0;
    if (curl_multi_perform(multi(), &running) != CURLM_OK) {
        m_done = true;
        m_result = CURLE_RECV_ERROR;
        return;
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi(), &queued)) {
        if (message->msg == CURLMSG_DONE) {
            m_done = true;
            m_result = message->data.result;
        }
    }
}

void CurlExchange::waitForActivity() {
    curl_multi_poll(multi(), nullptr, 0, 1000, nullptr);
}

CURL* CurlExchange::easy() const {
    return m_handle ? m_handle->easy.get() : nullptr;
}

CURLM* CurlExchange::multi() const {
    return m_handle ? m_handle->multi.get() : nullptr;
}

void CurlExchange::prepare(const QByteArray& url, const QList<QByteArray>& headers,
                           const TransferLimits& limits, BodySink sink) {
    // One left by an exchange that an unexpected error kept from its end.
    release();
    m_handle = handles().take();
    m_done = false;
    m_result = CURLE_OK;
    m_sink = std::move(sink);
    m_status = 0;
    m_reason.clear();
    m_contentType.clear();
    m_etag.clear();
    m_reprDigest.clear();
    m_errorBuffer[0] = '\0';

    m_headerList.reset();
    curl_slist* list = nullptr;
    for (const QByteArray& h : headers)
        list = curl_slist_append(list, h.constData());
    m_headerList.reset(list);

    CURL* c = easy();
    curl_easy_setopt(c, CURLOPT_URL, url.constData());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, m_headerList.get());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 20L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, limits.connectTimeoutMs);
    // Sending, waiting for the answer and each wait while receiving: the
    // exchange fails when not one byte moves for stallMs. (libcurl's own
    // low-speed limit averages over several seconds, too coarse for this.)
    m_stallLimit = std::chrono::milliseconds(limits.stallMs);
    m_lastActivity = std::chrono::steady_clock::now();
    m_lastUploaded = 0;
    m_stalled = false;
    // The rate, libcurl's own: the exchange ends when it moves fewer bytes a
    // second than the minimum for the whole window (a paused transfer, which
    // waits for its reader, is not held to it).
    m_minBytesPerSecond = limits.minBytesPerSecond;
    m_rateWindowSeconds = limits.rateWindowSeconds;
    if (m_minBytesPerSecond > 0 && m_rateWindowSeconds > 0) {
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, m_minBytesPerSecond);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, m_rateWindowSeconds);
    }
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &CurlExchange::onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, m_errorBuffer);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &CurlExchange::onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &CurlExchange::onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024);
    // Without this header any content coding is acceptable to a server, and
    // libcurl would hand on the coded bytes as the body (a gzip stream
    // stored as the executable). With it, libcurl names the codings it can
    // undo and undoes them; an answer in any other coding fails the exchange.
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    curl_multi_add_handle(multi(), c);
}

void CurlExchange::release() {
    if (m_handle) {
        curl_multi_remove_handle(multi(), easy());
        // Back to its defaults (pointers into this exchange included), its
        // connections kept; one left half-way is not worth keeping.
        if (m_done)
            curl_easy_reset(easy());
        else
            m_handle.reset();
        handles().giveBack(std::move(m_handle));
    }
    m_headerList.reset();
    m_sink = nullptr;
}

CurlExchange::Outcome CurlExchange::describe(CURLcode code) const {
    Outcome out;
    out.code = code;
    if (code != CURLE_OK) {
        // The only time limit once the request is under way is the rate: the
        // connection's own ends before it.
        curl_off_t pretransfer = 0;
        if (code == CURLE_OPERATION_TIMEDOUT && m_minBytesPerSecond > 0 &&
            curl_easy_getinfo(easy(), CURLINFO_PRETRANSFER_TIME_T, &pretransfer) == CURLE_OK &&
            pretransfer > 0) {
            out.tooSlow = true;
            out.transportError = QStringLiteral("%1 bytes/s over %2 s")
                                     .arg(m_minBytesPerSecond)
                                     .arg(m_rateWindowSeconds);
            return out;
        }
        out.transportError =
            m_stalled ? QStringLiteral("Operation timed out: no data moved for %1 ms")
                            .arg(m_stallLimit.count())
            : m_errorBuffer[0] != '\0' ? QString::fromUtf8(m_errorBuffer).trimmed()
                                       : QString::fromUtf8(curl_easy_strerror(code));
        return out;
    }
    long version = 0;
    curl_easy_getinfo(easy(), CURLINFO_RESPONSE_CODE, &out.status);
    curl_easy_getinfo(easy(), CURLINFO_HTTP_VERSION, &version);
    out.reason = m_reason;
    out.statusLine =
        statusLineVersion(version) + u' ' + QString::number(out.status) + u' ' + m_reason;
    out.contentType = m_contentType;
    out.reprDigest = m_reprDigest;
    return out;
}

int CurlExchange::onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
    auto* me = static_cast<CurlExchange*>(self);
    const auto now = std::chrono::steady_clock::now();
    if (uploaded != me->m_lastUploaded) {
        me->m_lastUploaded = uploaded;
        me->m_lastActivity = now;
    }
    if (now - me->m_lastActivity > me->m_stallLimit) {
        me->m_stalled = true;
        return 1; // aborts the transfer
    }
    return 0;
}

std::size_t CurlExchange::onHeader(char* data, std::size_t size, std::size_t count, void* self) {
    auto* me = static_cast<CurlExchange*>(self);
    me->m_lastActivity = std::chrono::steady_clock::now();
    try {
        me->takeHeader(data, size * count);
    } catch (...) {
        return 0; // makes libcurl stop with a write error
    }
    return size * count;
}

void CurlExchange::takeHeader(const char* data, std::size_t size) {
    const QByteArray line = QByteArray(data, qsizetype(size)).trimmed();
    if (line.startsWith("HTTP/")) {
        // A new answer (after a redirect or an interim answer): start over.
        const QList<QByteArray> parts = line.split(' ');
        m_status = parts.size() > 1 ? parts[1].toLong() : 0;
        const qsizetype reasonAt = parts.size() > 2 ? line.indexOf(' ', line.indexOf(' ') + 1) : -1;
        m_reason = reasonAt < 0 ? QString() : QString::fromLatin1(line.sliced(reasonAt + 1));
        m_contentType.clear();
        m_etag.clear();
        m_reprDigest.clear();
    } else {
        const qsizetype colon = line.indexOf(':');
        const QByteArray name = colon > 0 ? line.first(colon).trimmed().toLower() : QByteArray();
        if (name == "content-type")
            m_contentType = line.sliced(colon + 1).trimmed();
        else if (name == "etag")
            m_etag = line.sliced(colon + 1).trimmed();
        else if (name == "repr-digest")
            m_reprDigest += (m_reprDigest.isEmpty() ? "" : ",") + line.sliced(colon + 1).trimmed();
    }
}

std::size_t CurlExchange::onBody(char* data, std::size_t size, std::size_t count, void* self) {
    auto* me = static_cast<CurlExchange*>(self);
    me->m_lastActivity = std::chrono::steady_clock::now();
    const std::size_t n = size * count;
    if (me->m_pulling && me->m_pulled.size() >= PieceBytes) {
        me->m_paused = true;
        return CURL_WRITEFUNC_PAUSE; // libcurl keeps these bytes for later
    }
    try {
        if (me->m_sink && !me->m_sink(me->m_status, data, n))
            return 0; // makes libcurl stop with a write error
    } catch (...) {
        return 0; // a sink that throws ends the exchange the same way
    }
    return n;
}

} // namespace client
