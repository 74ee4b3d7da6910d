/*
 * Uploads one file to an S3 bucket with libcurl. putFile checks the settings and opens the file on
 * the caller's thread, then hands a shared Transfer to a detached thread. There Transfer::run
 * hashes the whole file with SHA-256 and sends that many bytes through readBody. Meanwhile
 * keepReply keeps a capped copy of the reply, and onProgress posts byte counts to the main queue.
 * libcurl signs the request with SigV4 from the copied settings. The outcome is posted to the main
 * queue as either the success or the failure callback, never both.
 */
#include "Platform/CloudUpload.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "Platform/Config.h"
#include "Platform/Dispatch.h"
#include "Platform/HttpClient.h"
#include "Platform/Logging.h"

namespace tolva {

namespace {

// This limits only the connection phase; no total time is set, so a long upload is bounded only by
// the stall rule below.
constexpr long kConnectTimeoutSeconds = 30;
// A transfer that moves less than a byte a second for this long has stalled.
constexpr long kStallSeconds = 60;
// Enough of an error reply to find its code.
constexpr size_t kMaxReplyBytes = 64 * 1024;

// Each byte outside the unreserved set becomes %XX in uppercase hex. For example, "a b" gives
// "a%20b" and "x/y" gives "x%2Fy", so a segment can never add a path level.
std::string percentEncoded(const std::string& segment) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(segment.size());
    for (unsigned char c : segment) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
                                c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // c is an unsigned char, so both nibbles index kHex within 0..15; the byte 0xE9 gives
            // "%E9".
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

Error uploadError(int code, std::string message) {
    return Error{kCloudUploadErrorDomain, code, std::move(message)};
}

// The text of <Code> in an S3 error reply, or "".
std::string errorCodeOfReply(const std::string& reply) {
    const auto open = reply.find("<Code>");
    if (open == std::string::npos) return {};
    // 6 is the length of "<Code>". A span over 100 bytes is not taken as a code, so
    // "<Code>AccessDenied</Code>" yields "AccessDenied" and a runaway match yields "".
    const auto start = open + 6;
    const auto close = reply.find("</Code>", start);
    if (close == std::string::npos || close - start > 100) return {};
    return reply.substr(start, close - start);
}

// The lowercase hex SHA-256 of the first bytes of `fd`, up to its end;
// `length` receives how many bytes were hashed. None on a read error.
std::optional<std::string> sha256OfFile(int fd, int64_t& length) {
    // The unique_ptr frees the digest context on every return path, including the early failures.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        return std::nullopt;
    }
    std::array<char, 64 * 1024> buffer{};
    length = 0;
    for (;;) {
        // pread at offset `length` reads from the start without using or moving the descriptor's
        // file position. It stops at the first 0-byte read, so `length` ends as the file's size at
        // hashing time.
        const ssize_t got = pread(fd, buffer.data(), buffer.size(), length);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (got == 0) break;
        EVP_DigestUpdate(context.get(), buffer.data(), static_cast<size_t>(got));
        length += got;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &digestLength) != 1) return std::nullopt;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    // A SHA-256 digest is 32 bytes, so the result is 64 lowercase hex characters.
    for (unsigned int i = 0; i < digestLength; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0x0F];
    }
    return hex;
}

// One PUT, owned by its thread.
struct Transfer {
    CloudSettings settings;
    std::string key;
    int fd = -1;
    CloudUpload::Progress progress;
    CloudUpload::Success success;
    CloudUpload::Failure failure;

    // This sets the declared body size (CURLOPT_INFILESIZE_LARGE) and caps readBody, so the body
    // has exactly the hashed length.
    int64_t length = 0;  // the bytes hashed, and so the bytes sent
    // `sent` is also the pread offset of the next chunk, so the body is read from the same byte
    // range that was hashed.
    int64_t sent = 0;    // read by libcurl so far
    // The highest byte count already posted to `progress`, so each report carries only the new
    // bytes.
    int64_t reported = 0;
    std::string reply;

    // After putFile stores the descriptor here, Transfer owns it, and it is closed wherever the
    // last reference is dropped.
    ~Transfer() {
        if (fd >= 0) close(fd);
    }

    static size_t readBody(char* buffer, size_t size, size_t count, void* data) {
        auto& t = *static_cast<Transfer*>(data);
        // Whatever the file holds now, at most `length - sent` bytes are offered. For example,
        // with length 100 and sent 100 this returns 0, which tells libcurl the body is complete,
        // even if the file has grown.
        const int64_t room = t.length - t.sent;
        const size_t wanted = std::min<int64_t>(static_cast<int64_t>(size * count), room);
        if (wanted == 0) return 0;
        for (;;) {
            const ssize_t got = pread(t.fd, buffer, wanted, t.sent);
            if (got < 0 && errno == EINTR) continue;
            // The file shrank or cannot be read any more: the body would not
            // match the signed hash.
            if (got <= 0) return CURL_READFUNC_ABORT;
            t.sent += got;
            return static_cast<size_t>(got);
        }
    }

    static size_t keepReply(char* bytes, size_t size, size_t count, void* data) {
        auto& t = *static_cast<Transfer*>(data);
        const size_t total = size * count;
        // Bytes past kMaxReplyBytes are dropped, but `total` is still returned, because returning
        // less makes libcurl abort with a write error.
        if (t.reply.size() < kMaxReplyBytes) {
            t.reply.append(bytes, std::min(total, kMaxReplyBytes - t.reply.size()));
        }
        return total;
    }

    static int onProgress(void* data, curl_off_t, curl_off_t, curl_off_t uploadTotal,
                          curl_off_t uploaded) {
        auto& t = *static_cast<Transfer*>(data);
        // For example, with reported 40000 and uploaded 65536, step is 25536 and total is 65536.
        // When libcurl reports an upload total of 0, the hashed length stands in as the expected
        // size.
        if (t.progress && uploaded > t.reported) {
            const int64_t step = uploaded - t.reported;
            t.reported = uploaded;
            const int64_t expected = uploadTotal > 0 ? uploadTotal : t.length;
            // The lambda captures copies, so the main-queue call never touches the Transfer, which
            // may already be gone. Returning 0 lets the transfer continue.
            Dispatch::main([progress = t.progress, step, total = t.reported, expected] {
                progress(step, total, expected);
            });
        }
        return 0;
    }

    // Hashes and sends; returns the error, or none when the object was stored.
    std::optional<Error> run() {
        // The hash must exist before the request is built, since it goes into the signed
        // x-amz-content-sha256 header; this call also fixes `length`.
        const auto hash = sha256OfFile(fd, length);
        if (!hash) {
            return uploadError(
                kCloudUploadFileUnreadable,
                std::string("The file to upload cannot be read: ") + std::strerror(errno));
        }
        CURL* easy = curl_easy_init();
        if (!easy) return CurlError(CURLE_OUT_OF_MEMORY);
        curl_slist* headers =
            curl_slist_append(nullptr, ("x-amz-content-sha256: " + *hash).c_str());
        const std::string url = CloudUpload::objectURL(settings, key);
        // For region "us-east-1" this gives "aws:amz:us-east-1:s3": the provider, the region and
        // the service that libcurl's SigV4 signing needs.
        const std::string signing = "aws:amz:" + settings.region + ":s3";

        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        // Only http and https URLs are accepted for this transfer.
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        // Without this, libcurl may use signals for timeouts, which a worker thread in a
        // multithreaded program must not do.
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(length));
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Transfer::readBody);
        curl_easy_setopt(easy, CURLOPT_READDATA, this);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::keepReply);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
        // The header list must outlive curl_easy_perform; it is freed only after the handle is
        // cleaned up.
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(easy, CURLOPT_AWS_SIGV4, signing.c_str());
        curl_easy_setopt(easy, CURLOPT_USERNAME, settings.accessKeyId.c_str());
        curl_easy_setopt(easy, CURLOPT_PASSWORD, settings.secretAccessKey.c_str());
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
        // Together with the next line, a transfer that averages under 1 byte per second for 60
        // seconds is aborted.
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
        applyTrustStore(easy, settings.caFile);

        const CURLcode result = curl_easy_perform(easy);
        long status = 0;
        // The status stays 0 when no response arrived; it is read before cleanup invalidates the
        // handle.
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_cleanup(easy);
        curl_slist_free_all(headers);

        // A transport error wins over any HTTP status. Only a completed exchange is judged by its
        // status.
        if (result != CURLE_OK) return CurlError(result);
        if (status < 200 || status > 299) {
            const std::string code = errorCodeOfReply(reply);
            // The error code is the HTTP status. For example, 403 with <Code>AccessDenied</Code>
            // gives "The cloud service refused the upload (HTTP 403 AccessDenied)."
            return uploadError(static_cast<int>(status),
                               "The cloud service refused the upload (HTTP " +
                                   std::to_string(status) + (code.empty() ? "" : " " + code) +
                                   ").");
        }
        return std::nullopt;
    }
};

}  // namespace

// An absent key reads as "", which missingSetting then reports, except for caFile, which may stay
// empty.
CloudSettings CloudSettings::fromConfig(const Config& config) {
    CloudSettings settings;
    settings.endpoint = config.string("cloud_endpoint");
    settings.region = config.string("cloud_region");
    settings.bucket = config.string("cloud_bucket");
    settings.accessKeyId = config.string("cloud_access_key_id");
    settings.secretAccessKey = config.string("cloud_secret_access_key");
    settings.caFile = config.string("ca_file");
    return settings;
}

// The checks run in a fixed order and return the first empty field. caFile is never reported
// because it is optional.
std::string CloudSettings::missingSetting() const {
    if (endpoint.empty()) return "cloud_endpoint";
    if (region.empty()) return "cloud_region";
    if (bucket.empty()) return "cloud_bucket";
    if (accessKeyId.empty()) return "cloud_access_key_id";
    if (secretAccessKey.empty()) return "cloud_secret_access_key";
    return {};
}

CloudUpload::CloudUpload(CloudSettings settings) : settings_(std::move(settings)) {}

std::string CloudUpload::objectURL(const CloudSettings& settings, const std::string& key) {
    std::string url = settings.endpoint;
    while (!url.empty() && url.back() == '/') url.pop_back();
    url += '/';
    url += percentEncoded(settings.bucket);
    size_t start = 0;
    // Each "/"-separated segment is encoded alone and rejoined with literal slashes. For example,
    // key "a b/c" gives ".../a%20b/c", and "a//b" keeps its empty middle segment as "/a//b".
    for (;;) {
        const size_t slash = key.find('/', start);
        url += '/';
        url += percentEncoded(
            key.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return url;
}

void CloudUpload::putFile(const std::filesystem::path& file, const std::string& key,
                          Progress progress, Success success, Failure failure) {
    // In this early path the failure callback runs synchronously, on the caller's thread, before
    // putFile returns.
    auto fail = [&failure](Error error) {
        if (failure) failure(error);
    };
    if (const std::string missing = settings_.missingSetting(); !missing.empty()) {
        VLOG_ERROR_RAW("Cloud upload of {} not started: \"{}\" is not configured", key, missing);
        fail(uploadError(kCloudUploadNotConfigured,
                         "The cloud upload is not configured (\"" + missing + "\" is empty)."));
        return;
    }
    // With O_CLOEXEC, the descriptor is not inherited by processes this program starts.
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    // A directory, pipe or device is rejected with EINVAL, because the body is read twice by
    // offset with pread.
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int reason = fd < 0 ? errno : EINVAL;
        if (fd >= 0) close(fd);
        fail(uploadError(kCloudUploadFileUnreadable, "The file to upload cannot be read: " +
                                                         std::string(std::strerror(reason))));
        return;
    }

    // curl_global_init must run once before the first easy handle; call_once guarantees one run
    // even if calls race.
    static std::once_flag curlInit;
    std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    // The Transfer is shared so the thread lambda can hold its own reference. The settings are
    // copied in, so the upload does not depend on this CloudUpload outliving it.
    auto transfer = std::make_shared<Transfer>();
    transfer->settings = settings_;
    transfer->key = key;
    transfer->fd = fd;
    transfer->progress = std::move(progress);
    transfer->success = std::move(success);
    transfer->failure = std::move(failure);
    try {
        std::thread([transfer]() mutable {
            std::optional<Error> error = transfer->run();
            // The callbacks leave this thread; everything else is released
            // before the report is posted.
            auto done = std::move(transfer->success);
            auto failed = std::move(transfer->failure);
            transfer.reset();
            Dispatch::main(
                [error = std::move(error), done = std::move(done), failed = std::move(failed)] {
                    // Just one of the two callbacks runs, and neither runs if the matching
                    // callback was empty.
                    if (error) {
                        if (failed) failed(*error);
                    } else if (done) {
                        done();
                    }
                });
        }).detach();
    } catch (const std::system_error& e) {
        VLOG_ERROR_RAW("Cloud upload of {} not started: {}", key, e.what());
        if (transfer->failure) transfer->failure(CurlError(CURLE_FAILED_INIT));
        return;
    }
    // The thread holds the transfer from here on.
    transfer.reset();
}

}  // namespace tolva
