#pragma once
// Puts files into an S3 bucket: one signed PUT per object over libcurl
// (AWS Signature Version 4, path-style URL "<endpoint>/<bucket>/<key>").
//
// Threads: putFile is called on the main queue. The file is opened there
// (an unreadable file fails before putFile returns); hashing and sending run
// on a thread of the upload's own, and every callback runs on the main
// queue. The upload runs to its end whether or not the CloudUpload object
// is kept. Nothing secret is logged: the secret key only signs, and the
// access key identifier appears in no message.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "Platform/Error.h"

namespace tolva {

class Config;

// Errors of the upload that are not transfer errors (those come from
// CurlError): the settings are incomplete, the file cannot be read, or the
// service answered with a status other than 2xx (code = that status).
inline constexpr const char* kCloudUploadErrorDomain = "CloudUpload";
enum CloudUploadErrorCode : int {
    kCloudUploadNotConfigured = -1,
    kCloudUploadFileUnreadable = -2,
};

struct CloudSettings {
    std::string endpoint;  // "https://host[:port]"; a trailing slash is ignored
    std::string region;    // e.g. "us-east-1"
    std::string bucket;
    std::string accessKeyId;
    std::string secretAccessKey;
    std::string caFile;  // an extra CA bundle trusted besides the system's ("" for none)

    // "cloud_endpoint", "cloud_region", "cloud_bucket", "cloud_access_key_id",
    // "cloud_secret_access_key" and "ca_file" of `config`.
    static CloudSettings fromConfig(const Config& config);
    // The first setting that is missing for an upload ("cloud_endpoint", ...),
    // or "" when the settings are complete.
    std::string missingSetting() const;
};

class CloudUpload {
  public:
    // Bytes sent since the last report, bytes sent in all, bytes to send.
    using Progress = std::function<void(int64_t bytesWritten, int64_t totalBytesWritten,
                                        int64_t totalBytesExpected)>;
    using Success = std::function<void()>;
    using Failure = std::function<void(const Error& error)>;

    explicit CloudUpload(CloudSettings settings);

    // Puts the bytes of `file` as the object `key` (its "/"-separated
    // segments are percent-encoded each) with the body's SHA-256 signed in
    // "x-amz-content-sha256". Exactly one of `success` (the service stored
    // the object: a 2xx status) and `failure` runs, once; `progress` runs
    // before it, while the body is sent. When the settings are incomplete or
    // the file cannot be opened, `failure` runs before putFile returns (the
    // former logged). Later changes to the file may or may not be sent: the
    // file is read while it is sent. Call on the main thread.
    void putFile(const std::filesystem::path& file, const std::string& key, Progress progress,
                 Success success, Failure failure);

    // "<endpoint>/<bucket>/<key>" with each key segment percent-encoded
    // (every byte but A-Z a-z 0-9 - _ . ~).
    static std::string objectURL(const CloudSettings& settings, const std::string& key);

  private:
    CloudSettings settings_;
};

}  // namespace tolva
