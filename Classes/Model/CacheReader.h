#pragma once
// The cache-first read of the local server: turns a GET of the web
// application into the reply text that the encrypted cache can give.
#include <memory>
#include <optional>
#include <string>

#include "Platform/Clock.h"
#include "Platform/Url.h"

namespace tolva {

class CacheReader {
  public:
    // `clock` decides the age of stored data (the system clock unless a
    // test sets the time).
    explicit CacheReader(std::shared_ptr<const Clock> clock = Clock::system());

    // The reply that the default store holds for a GET of `url`, or none
    // when the cache cannot serve it. Reads only; never writes the store
    // and never uses the network. Runs on the calling thread (any thread).
    //
    // By the cache kind of the URL (CachedURL::typeOfQueryWithURL):
    //  - 2 (another API path): the stored response of the exact absolute
    //    URL, unchanged (an empty text too); none when nothing is stored or
    //    the record holds no content.
    //  - 1 and 4 (form table, prefill table) with a numeric last segment:
    //    that row's content object with "unsynced_data" (its overlay text,
    //    or "") added, as indented JSON; none when the table, the row or a
    //    JSON object in its content is missing.
    //  - 1 and 4 without an id: the filtered (archived and deleted forced to
    //    "0"), sorted, paged and limited rows as one compact JSON array, each
    //    with "unsynced_data"; rows with an overlay lead a page and are never
    //    cut by "limit". "form-medication" lists its rows by auto_name,
    //    matched against the filter's "auto_name" glob ('*', '?') when given
    //    (a row without auto_name matches no glob). None when the table is
    //    not stored. Each row's content is read once to filter and sort, and
    //    again only for the rows that go out; the reply is built one row at a
    //    time.
    //
    // When `wasOld` is given it is set to false first, then to true when the
    // stored response, or the oldest listed row, is more than 24 whole hours
    // old. Throws StoreCorruptError when the store cannot be read; other
    // store failures are logged and yield none.
    std::optional<std::string> checkForCachedLocalURL(const Url& url, bool* wasOld = nullptr) const;

  private:
    std::shared_ptr<const Clock> clock_;
};

}  // namespace tolva
