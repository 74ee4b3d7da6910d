#include "Classes/Networking/TolvaCacheChecker.h"

#include <utility>

#include "Classes/Helpers/JSONHelpers.h"
#include "Classes/Networking/RemoteAPIClient.h"
#include "Platform/Logging.h"
#include "Platform/Text.h"

namespace tolva {

TolvaCacheChecker& TolvaCacheChecker::sharedInstance() {
    static TolvaCacheChecker* checker = new TolvaCacheChecker();
    return *checker;
}

TolvaCacheChecker::TolvaCacheChecker() : TolvaCacheChecker(Options{}) {}

TolvaCacheChecker::TolvaCacheChecker(Options options) : options_(std::move(options)) {}

void TolvaCacheChecker::checkCachedResults(const std::string& cachedResults,
                                           const LocalRequest& request) const {
    // The sinks mask whatever the lines hold; masking the URL here keeps the
    // brackets around it.
    const std::string url = logging::maskedURL(request.url.absoluteString());
    // The remote client rewrites the local origin "http://localhost:<port>";
    // a request that named this server by another loopback name is given it.
    Url call = request.url;
    call.host = "localhost";
    HttpHeaders headers = request.headers;
    for (auto& [name, value] : headers) {
        if (equalsIgnoringCase(name, "Host")) value = "localhost:" + std::to_string(request.url.port);
    }
    auto log = options_.systemLog ? options_.systemLog
                                  : [](const std::string& line) { logging::systemLog(line); };
    RemoteAPIClient& client = options_.client ? *options_.client : RemoteAPIClient::sharedInstance();

    // The client starts the request at once without waiting for it, so the
    // check returns at once on any thread.
    client.get(
        call.absoluteString(), false, false, headers,
        [url, cachedResults, log](RemoteOperation& operation, const ResponseObject& response) {
            const long status = operation.statusCode();
            if (status != 200) {
                log(fmt::format("[TolvaCacheChecker] Error: Invalid status code [{}] for url [{}]",
                                status, url));
                return;
            }
            std::string live;
            if (response.kind == ResponseObject::Kind::kJson) {
                live = JSONString(response.json).value_or("");
            } else if (response.kind == ResponseObject::Kind::kData) {
                // Handed over unparsed (the page asked for "*/*"): read here.
                std::string error;
                const Json parsed = parseJson(response.data, &error);
                live = parsed.is_discarded() ? response.data : JSONString(parsed).value_or("");
            }
            if (live != cachedResults) {
                log(fmt::format("Warning!: JSON objects are not equal [{}] [{}]", cachedResults,
                                live));
            }
        },
        [url, log](RemoteOperation&, const Error& error) {
            log(fmt::format("[TolvaCacheChecker] Error: Fetch to url [{}] failed with error [{}]",
                            url, error.toString()));
        });
}

}  // namespace tolva
