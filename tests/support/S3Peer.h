#pragma once
// A real S3 service for a test: s3rver (npm @20minutes/s3rver 4.0.4, which
// scripts/install-s3-peer.sh puts into the build folder) run by Node.js on
// a free loopback port, with the bucket "velmo-error-logs" and the key pair
// the test chooses. It checks every request's signature (a wrong secret
// gets 403 SignatureDoesNotMatch) and keeps each stored object as a file
// that the test can read back.
//
// The peer ends when the S3Peer is destroyed, and on its own when the test
// process goes away (its standard input closes).
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Platform/CloudUpload.h"

namespace tolva::test {

class S3Peer {
  public:
    static constexpr const char* kBucket = "velmo-error-logs";

    struct Options {
        std::string accessKeyId = "AKIATOLVATEST0000001";
        std::string secretAccessKey = "tolva/test+secret/0123456789abcdefghijkl";
        // HTTPS with the test CA's "localhost" certificate; else plain HTTP.
        bool tls = true;
    };

    // Starts the peer and waits until it accepts connections. Returns null
    // with *error set when it cannot be started (not installed, no Node.js).
    static std::unique_ptr<S3Peer> start(const Options& options, std::string* error);
    ~S3Peer();
    S3Peer(const S3Peer&) = delete;
    S3Peer& operator=(const S3Peer&) = delete;

    int port() const { return port_; }
    // "https://localhost:<port>" (or "http://127.0.0.1:<port>").
    std::string endpoint() const;
    // The CA file that trusts the peer's certificate ("" without TLS).
    std::string caFile() const;
    // What an upload to the peer's bucket is configured with (its key pair,
    // region "us-east-1").
    CloudSettings cloudSettings() const;

    // Where the object stored under `key` lies on disk (whether or not it exists).
    std::filesystem::path objectPath(const std::string& key) const;
    // The keys of every stored object, sorted.
    std::vector<std::string> keys() const;

  private:
    S3Peer() = default;

    pid_t pid_ = -1;
    int input_ = -1;  // the peer's standard input; closing it ends the peer
    int port_ = 0;
    bool tls_ = true;
    Options options_;
    std::filesystem::path dataDir_;
};

}  // namespace tolva::test
