// The encrypted-file backend of Keychain.
//
// Store file: "TKC1" | 12-byte nonce | AES-256-GCM ciphertext | 16-byte tag,
// with "TKC1" as additional authenticated data. The plaintext is a count and
// then, per item, service, account and password, each as a 32-bit big-endian
// length and its bytes.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <tuple>
#include <vector>

#include "Platform/Keychain.h"
#include "Platform/Logging.h"

namespace tolva {
namespace {

// Both the file's first four bytes and the GCM additional data, so a changed header fails the tag
// check.
constexpr char kMagic[4] = {'T', 'K', 'C', '1'};
// lockKeyFile treats a key file of any other length as missing or damaged.
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

// Lookups match on service and account together; deserialise does not reject a pair stored twice.
struct Item {
    std::string service;
    std::string account;
    std::string password;
};

// Bytes that are wiped when they go.
struct SecretBytes {
    // Copying is deleted so this type makes no unwiped copy of key or plaintext bytes.
    std::string bytes;
    SecretBytes() = default;
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    ~SecretBytes() {
        if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    }
};

// The decrypted list of one call; it cannot be copied, and only the passwords are wiped on
// destruction.
struct Items {
    std::vector<Item> list;
    Items() = default;
    Items(const Items&) = delete;
    Items& operator=(const Items&) = delete;
    ~Items() {
        for (Item& item : list) {
            if (!item.password.empty()) OPENSSL_cleanse(item.password.data(), item.password.size());
        }
    }
};

// Closing the key file's descriptor is what releases the flock taken in lockKeyFile.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// Loops over short writes and retries on EINTR; any other error returns false.
bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Appends from the current offset to end of file, without clearing `out`, retrying on EINTR.
bool readAll(int fd, std::string& out) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        out.append(buffer, static_cast<size_t>(n));
    }
}

// A 4-byte big-endian length, then the bytes; e.g. a 300-byte field gets the header 00 00 01 2C.
void appendField(std::string& out, const std::string& field) {
    const uint32_t size = static_cast<uint32_t>(field.size());
    const char header[4] = {static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                            static_cast<char>(size >> 8), static_cast<char>(size)};
    out.append(header, 4);
    out.append(field);
}

// False when the length or the bytes would run past the end; `field` is assigned only on success.
bool readField(const std::string& in, size_t& offset, std::string& field) {
    if (in.size() - offset < 4) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(in.data() + offset);
    const uint32_t size =
        (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
    offset += 4;
    if (in.size() - offset < size) return false;
    field.assign(in, offset, size);
    offset += size;
    return true;
}

// The count goes first as decimal text in its own field, e.g. "2" for two items, then three fields
// per item.
void serialise(const Items& items, std::string& out) {
    appendField(out, std::to_string(items.list.size()));
    for (const Item& item : items.list) {
        appendField(out, item.service);
        appendField(out, item.account);
        appendField(out, item.password);
    }
}

bool deserialise(const std::string& in, Items& items) {
    size_t offset = 0;
    std::string countText;
    if (!readField(in, offset, countText)) return false;
    char* end = nullptr;
    const unsigned long count = std::strtoul(countText.c_str(), &end, 10);
    // Anything left after the number strtoul reads fails the record.
    if (!end || *end != '\0') return false;
    // A count larger than the fields present stops at the first readField failure.
    for (unsigned long i = 0; i < count; ++i) {
        Item item;
        if (!readField(in, offset, item.service) || !readField(in, offset, item.account) ||
            !readField(in, offset, item.password)) {
            if (!item.password.empty()) OPENSSL_cleanse(item.password.data(), item.password.size());
            // Items pushed before the failure stay in `items`; loadItems clears them.
            return false;
        }
        items.list.push_back(std::move(item));
    }
    return offset == in.size();
}

// Writes magic | nonce | ciphertext | tag to `out` only on success, with a fresh random nonce each
// call; e.g. 100 plaintext bytes seal to 4 + 12 + 100 + 16 = 132.
bool seal(const SecretBytes& key, const std::string& plaintext, std::string& out) {
    unsigned char nonce[kNonceSize];
    if (RAND_bytes(nonce, sizeof nonce) != 1) return false;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return false;
    // GCM output is as long as its input, and EncryptFinal adds no bytes.
    std::string ciphertext(plaintext.size(), '\0');
    unsigned char tag[kTagSize];
    int length = 0;
    int finalLength = 0;
    const auto* keyBytes = reinterpret_cast<const unsigned char*>(key.bytes.data());
    // The first update, with no output buffer, feeds kMagic as additional data before the
    // plaintext.
    const bool ok =
        EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, keyBytes, nonce) == 1 &&
        EVP_EncryptUpdate(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(kMagic),
                          sizeof kMagic) == 1 &&
        EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(ciphertext.data()), &length,
                          reinterpret_cast<const unsigned char*>(plaintext.data()),
                          static_cast<int>(plaintext.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(ciphertext.data()) + length,
                            &finalLength) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, tag) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return false;
    out.assign(kMagic, sizeof kMagic);
    out.append(reinterpret_cast<const char*>(nonce), sizeof nonce);
    out.append(ciphertext);
    out.append(reinterpret_cast<const char*>(tag), sizeof tag);
    return true;
}

// True only when the tag (the last 16 bytes) verifies, which fails on a wrong key or any changed
// byte; bytes decrypted before a failure are wiped with `plaintext`.
bool unseal(const SecretBytes& key, const std::string& sealed, SecretBytes& plaintext) {
    // 32 bytes is the least a record can be (empty plaintext); a 132-byte record gives cipherSize
    // 100.
    if (sealed.size() < sizeof kMagic + kNonceSize + kTagSize) return false;
    if (std::memcmp(sealed.data(), kMagic, sizeof kMagic) != 0) return false;
    const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data() + sizeof kMagic);
    const size_t cipherSize = sealed.size() - sizeof kMagic - kNonceSize - kTagSize;
    const auto* cipher = nonce + kNonceSize;
    unsigned char tag[kTagSize];
    std::memcpy(tag, cipher + cipherSize, kTagSize);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return false;
    plaintext.bytes.assign(cipherSize, '\0');
    int length = 0;
    int finalLength = 0;
    const auto* keyBytes = reinterpret_cast<const unsigned char*>(key.bytes.data());
    const bool ok =
        EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
        EVP_DecryptInit_ex(ctx, nullptr, nullptr, keyBytes, nonce) == 1 &&
        EVP_DecryptUpdate(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(kMagic),
                          sizeof kMagic) == 1 &&
        EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plaintext.bytes.data()), &length,
                          cipher, static_cast<int>(cipherSize)) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
        EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plaintext.bytes.data()) + length,
                            &finalLength) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

// Opens (creating on first use) and locks the key file, and reads or makes
// the key. The returned descriptor holds the lock until it is closed.
std::unique_ptr<Fd> lockKeyFile(const std::filesystem::path& path, SecretBytes& key) {
    // O_CREAT makes the file on first use; the fchmod after locking resets the mode of a file that
    // already existed.
    auto fd = std::make_unique<Fd>(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (fd->get() < 0) {
        VLOG_ERROR("Cannot open the keychain key file {}: {}", path.string(), std::strerror(errno));
        return nullptr;
    }
    // Blocks until no other descriptor holds the lock, so each load-change-save cycle runs alone
    // across processes.
    if (::flock(fd->get(), LOCK_EX) != 0) {
        VLOG_ERROR("Cannot lock the keychain key file: {}", std::strerror(errno));
        return nullptr;
    }
    ::fchmod(fd->get(), 0600);
    if (!readAll(fd->get(), key.bytes)) {
        VLOG_ERROR("Cannot read the keychain key file: {}", std::strerror(errno));
        return nullptr;
    }
    if (key.bytes.size() == kKeySize) return fd;
    // An empty file is first use and gets a key silently; any other wrong length is logged. A new
    // key leaves an existing store unreadable, so loadItems then moves it aside.
    if (!key.bytes.empty()) {
        VLOG_ERROR("The keychain key file is damaged; making a new key");
    }
    key.bytes.assign(kKeySize, '\0');
    // readAll left the offset at the end, hence the truncate and rewind; fsync makes the key
    // durable before a store is sealed with it.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(key.bytes.data()), kKeySize) != 1 ||
        ::ftruncate(fd->get(), 0) != 0 || ::lseek(fd->get(), 0, SEEK_SET) != 0 ||
        !writeAll(fd->get(), key.bytes.data(), kKeySize) || ::fsync(fd->get()) != 0) {
        VLOG_ERROR("Cannot make the keychain key");
        return nullptr;
    }
    return fd;
}

// Reads the store. A missing store is empty; one that cannot be opened with
// the key is moved aside and read as empty. Returns false on a read error.
bool loadItems(const std::filesystem::path& path, const SecretBytes& key, Items& items) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        // No store yet reads as empty, so the first setPassword creates it.
        if (errno == ENOENT) return true;
        VLOG_ERROR("Cannot open the keychain {}: {}", path.string(), std::strerror(errno));
        return false;
    }
    std::string sealed;
    if (!readAll(fd.get(), sealed)) {
        VLOG_ERROR("Cannot read the keychain {}: {}", path.string(), std::strerror(errno));
        return false;
    }
    SecretBytes plaintext;
    if (unseal(key, sealed, plaintext) && deserialise(plaintext.bytes, items)) return true;
    // deserialise may have pushed items before failing; the caller starts from an empty list
    // instead.
    items.list.clear();
    std::filesystem::path aside = path;
    aside += ".unreadable";
    std::error_code ec;
    // A rename error is ignored and the call still returns true, so the next save starts a new
    // store.
    std::filesystem::rename(path, aside, ec);
    VLOG_ERROR("The keychain {} cannot be read with its key; moved it to {} and started a new one",
               path.string(), aside.string());
    return true;
}

// Writes a temporary file beside the store and renames it over the store, so readers see the old
// record or the new one whole.
bool saveItems(const std::filesystem::path& path, const SecretBytes& key, const Items& items) {
    SecretBytes plaintext;
    serialise(items, plaintext.bytes);
    std::string sealed;
    if (!seal(key, plaintext.bytes, sealed)) {
        VLOG_ERROR("Cannot encrypt the keychain");
        return false;
    }
    std::string temp = path.string() + ".XXXXXX";
    // mkostemp picks a unique name and creates the file with mode 0600; the same directory keeps
    // the rename on one file system.
    Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (fd.get() < 0) {
        VLOG_ERROR("Cannot write the keychain {}: {}", path.string(), std::strerror(errno));
        return false;
    }
    const bool written = ::fchmod(fd.get(), 0600) == 0 &&
                         writeAll(fd.get(), sealed.data(), sealed.size()) && ::fsync(fd.get()) == 0;
    // On failure the temporary file is removed and the old store stays as it was.
    if (!written || ::rename(temp.c_str(), path.c_str()) != 0) {
        VLOG_ERROR("Cannot write the keychain {}: {}", path.string(), std::strerror(errno));
        ::unlink(temp.c_str());
        return false;
    }
    // Syncing the directory makes the rename durable; if the directory cannot be opened the save
    // still succeeds.
    Fd dir(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
    return true;
}

}  // namespace

EncryptedFileKeychain::EncryptedFileKeychain(std::filesystem::path storeFile,
                                             std::filesystem::path keyFile)
    : storeFile_(std::move(storeFile)), keyFile_(std::move(keyFile)) {}

EncryptedFileKeychain::EncryptedFileKeychain(const std::filesystem::path& directory)
    : EncryptedFileKeychain(directory / "keychain.db", directory / "keychain.key") {}

bool EncryptedFileKeychain::setPassword(const std::string& password, const std::string& service,
                                        const std::string& account) {
    // The mutex orders this process's threads and the key file lock orders processes; both are
    // held through the save.
    std::lock_guard<std::mutex> guard(mutex_);
    SecretBytes key;
    // Declared after `key` and before `items`, so the items are wiped first, then the lock is
    // released, then the key is wiped.
    auto lock = lockKeyFile(keyFile_, key);
    Items items;
    if (!lock || !loadItems(storeFile_, key, items)) return false;
    bool replaced = false;
    // Every match is replaced, so a pair stored twice gets the new password in both places; the
    // old bytes are wiped first.
    for (Item& item : items.list) {
        if (item.service == service && item.account == account) {
            OPENSSL_cleanse(item.password.data(), item.password.size());
            item.password = password;
            replaced = true;
        }
    }
    if (!replaced) items.list.push_back(Item{service, account, password});
    return saveItems(storeFile_, key, items);
}

std::optional<std::string> EncryptedFileKeychain::passwordFor(const std::string& service,
                                                              const std::string& account) {
    std::lock_guard<std::mutex> guard(mutex_);
    SecretBytes key;
    auto lock = lockKeyFile(keyFile_, key);
    Items items;
    if (!lock || !loadItems(storeFile_, key, items)) return std::nullopt;
    // Returns a copy of the first match; a load failure reads the same as an absent pair.
    for (const Item& item : items.list) {
        if (item.service == service && item.account == account) return item.password;
    }
    return std::nullopt;
}

bool EncryptedFileKeychain::deletePassword(const std::string& service, const std::string& account) {
    std::lock_guard<std::mutex> guard(mutex_);
    SecretBytes key;
    auto lock = lockKeyFile(keyFile_, key);
    Items items;
    if (!lock || !loadItems(storeFile_, key, items)) return false;
    // Each removed password is wiped before erase_if drops it.
    const size_t before = items.list.size();
    std::erase_if(items.list, [&](Item& item) {
        if (item.service != service || item.account != account) return false;
        OPENSSL_cleanse(item.password.data(), item.password.size());
        return true;
    });
    // Nothing matched: the pair counts as removed and the file is not rewritten.
    if (items.list.size() == before) return true;
    return saveItems(storeFile_, key, items);
}

}  // namespace tolva
