// The local server under load: GET "/api/unsynced" with 1,000 queued writes,
// and a static file, measured with wrk over loopback.
#include <cstdio>

#include "Classes/Model/CachedPost.h"
#include "Classes/Model/Store.h"
#include "Classes/Networking/TolvaServer.h"
#include "bench/BenchEnvironment.h"

int main() {
    // The returned home is removed with everything in it at the end, after the store has been torn
    // down.
    const auto home = tolva::bench::setUpEnvironment();
    auto store = tolva::bench::openDefaultStore();
    if (!store) return 1;

    constexpr int kQueued = 1000;
    std::optional<tolva::Error> error;
    // The callback writes all the posts inside one blocking save; on failure it returns false, and
    // error may carry the reason.
    const bool saved = store->blockingSave(
        [](tolva::Db& db) {
            for (int i = 0; i < kQueued; ++i) {
                tolva::CachedPost post;
                // Ids run from 4294967297 for i = 0 to 4294968296 for i = 999, and each is used in
                // the URL, the id field and the JSON body.
                const std::string id = std::to_string(4294967297LL + i);
                post.url = "http://localhost:36869/api/form/encounter/" + id;
                // Odd i queues a PUT and even i a POST, so the 1,000 writes split 500 and 500.
                post.setPushType(i % 2 ? tolva::kPushTypePUT : tolva::kPushTypePOST);
                post.id = id;
                post.tablename = "form-encounter";
                post.headers = R"({"Content-Type":"application/json"})";
                post.content = R"({"id":)" + id +
                               R"(,"patient_id":12,"contact_date":"12/01/2026","note":"Follow-up visit, blood pressure checked and recorded."})";
                tolva::CachedPost::save(db, post);
            }
        },
        &error);
    if (!saved) {
        // When no error was set, an empty reason is printed.
        std::fprintf(stderr, "filling the queue failed: %s\n", error ? error->toString().c_str() : "");
        return 1;
    }

    // The origin below is built from port() after the start, not from the 0 passed here.
    tolva::TolvaServer server(0);
    server.startServer();
    if (!server.serverStarted()) return 1;
    const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());

    std::printf("Local server, %d queued writes, wrk 2 threads x 4 connections, 5 s each\n", kQueued);
    tolva::bench::printWrk("GET /api/unsynced", tolva::bench::runWrk(origin + "/api/unsynced"));
    tolva::bench::printWrk("GET /index.html", tolva::bench::runWrk(origin + "/index.html"));

    server.stopServer();
    tolva::Store::cleanUpEncryptedAutoMigratingCoreDataStack();
    // The error_code overload keeps a failed removal from throwing, so the run still ends with 0.
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    return 0;
}
