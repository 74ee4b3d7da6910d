#pragma once
// Passwords kept by service and account. Nothing held here is ever logged or
// written to disk in the clear. Every implementation is thread-safe.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tolva {

class Keychain {
  public:
    virtual ~Keychain() = default;

    // Stores `password` for the pair, replacing an earlier one. Returns false
    // when it could not be stored (logged without the secret).
    virtual bool setPassword(const std::string& password, const std::string& service,
                             const std::string& account) = 0;
    // The stored password, or none when there is none or it cannot be read.
    virtual std::optional<std::string> passwordFor(const std::string& service,
                                                   const std::string& account) = 0;
    // Removes the pair's password. Returns false when it could not be removed;
    // a pair without a password counts as removed.
    virtual bool deletePassword(const std::string& service, const std::string& account) = 0;

    // The program's keychain: the Secret Service when one answers on the
    // session bus, else an EncryptedFileKeychain in
    // Directories::applicationSupport(). Chosen on first use.
    static Keychain& shared();
    // Makes the keychain that shared() would use.
    static std::unique_ptr<Keychain> makeDefault();
};

// The desktop's Secret Service (GNOME Keyring, KWallet), through libsecret.
class SecretServiceKeychain : public Keychain {
  public:
    // Whether a Secret Service answers on the session bus within `timeoutSeconds`.
    static bool isAvailable(double timeoutSeconds = 1.0);

    bool setPassword(const std::string& password, const std::string& service,
                     const std::string& account) override;
    std::optional<std::string> passwordFor(const std::string& service,
                                           const std::string& account) override;
    bool deletePassword(const std::string& service, const std::string& account) override;
};

// A keychain in one file of our own, for machines without a Secret Service.
// The items are kept as one AES-256-GCM sealed record (a fresh random nonce on
// every write; the file header is authenticated too); the 256-bit key lives
// in a separate key file made from the system's random source on first use.
// Both files are created with mode 0600 and replaced atomically; an exclusive
// lock on the key file serialises writers across processes. A store that
// cannot be opened with the key is moved aside (".unreadable") and a new one
// is started.
class EncryptedFileKeychain : public Keychain {
  public:
    EncryptedFileKeychain(std::filesystem::path storeFile, std::filesystem::path keyFile);
    // "keychain.db" and "keychain.key" in `directory`.
    explicit EncryptedFileKeychain(const std::filesystem::path& directory);

    bool setPassword(const std::string& password, const std::string& service,
                     const std::string& account) override;
    std::optional<std::string> passwordFor(const std::string& service,
                                           const std::string& account) override;
    bool deletePassword(const std::string& service, const std::string& account) override;

    const std::filesystem::path& storeFile() const { return storeFile_; }
    const std::filesystem::path& keyFile() const { return keyFile_; }

  private:
    std::filesystem::path storeFile_;
    std::filesystem::path keyFile_;
    std::mutex mutex_;
};

}  // namespace tolva
