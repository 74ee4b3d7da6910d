/*
 * Chooses the keychain backend: the Secret Service when it answers, else an encrypted file in the
 * application support directory.
 */
#include "Platform/Keychain.h"

#include "Platform/Directories.h"
#include "Platform/Logging.h"

namespace tolva {

std::unique_ptr<Keychain> Keychain::makeDefault() {
    if (SecretServiceKeychain::isAvailable()) {
        VLOG_VERBOSE("Keeping secrets in the Secret Service");
        return std::make_unique<SecretServiceKeychain>();
    }
    VLOG_VERBOSE("No Secret Service answers; keeping secrets in an encrypted file");
    return std::make_unique<EncryptedFileKeychain>(Directories::applicationSupport());
}

Keychain& Keychain::shared() {
    // Built once on the first call (thread-safe static initialisation); every later call returns
    // the same object.
    static std::unique_ptr<Keychain> keychain = makeDefault();
    return *keychain;
}

}  // namespace tolva
