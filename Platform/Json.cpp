#include "Platform/Json.h"

#include <simdjson.h>

#include <exception>
#include <new>
#include <optional>

namespace tolva {

namespace {

// What both handlers below share: the SAX types, the depth bound and the
// message of a refusal.
class BoundedHandler {
  public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    std::string message;

  protected:
    // Opens a level; false (with the message) beyond kMaxJsonDepth.
    bool enter() {
        if (++depth_ <= kMaxJsonDepth) return true;
        message =
            "arrays and objects nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
        return false;
    }
    void leave() { --depth_; }
    void noteParseError(const nlohmann::detail::exception& ex) {
        message = ex.what();
        // The reader appends the text it stopped at, which may be row data.
        if (auto lastRead = message.find("; last read:"); lastRead != std::string::npos)
            message.erase(lastRead);
    }

  private:
    std::size_t depth_ = 0;
};

// The reader's own value builder, refusing to open a level beyond
// kMaxJsonDepth. The reader itself keeps its state on the heap, so the
// depth only matters to what is done with the value later.
class BoundedBuilder : public BoundedHandler {
  public:
    using Dom = nlohmann::detail::json_sax_dom_parser<Json>;

    explicit BoundedBuilder(Json& result) : dom_(result, false) {}

    bool null() { return dom_.null(); }
    bool boolean(bool value) { return dom_.boolean(value); }
    bool number_integer(number_integer_t value) { return dom_.number_integer(value); }
    bool number_unsigned(number_unsigned_t value) { return dom_.number_unsigned(value); }
    bool number_float(number_float_t value, const string_t& text) {
        return dom_.number_float(value, text);
    }
    bool string(string_t& value) { return dom_.string(value); }
    bool binary(binary_t& value) { return dom_.binary(value); }
    bool key(string_t& value) { return dom_.key(value); }

    bool start_object(std::size_t length) { return enter() && dom_.start_object(length); }
    bool end_object() {
        leave();
        return dom_.end_object();
    }
    bool start_array(std::size_t length) { return enter() && dom_.start_array(length); }
    bool end_array() {
        leave();
        return dom_.end_array();
    }

    bool parse_error(std::size_t position, const std::string& token,
                     const nlohmann::detail::exception& ex) {
        noteParseError(ex);
        return dom_.parse_error(position, token, ex);
    }

    bool failed() const { return !message.empty() || dom_.is_errored(); }

  private:
    Dom dom_;
};

// The reader's checks without a value: the same acceptance and messages as
// BoundedBuilder, keeping nothing.
class BoundedChecker : public BoundedHandler {
  public:
    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(number_integer_t) { return true; }
    bool number_unsigned(number_unsigned_t) { return true; }
    bool number_float(number_float_t, const string_t&) { return true; }
    bool string(string_t&) { return true; }
    bool binary(binary_t&) { return true; }
    bool key(string_t&) { return true; }
    bool start_object(std::size_t) { return enter(); }
    bool end_object() {
        leave();
        return true;
    }
    bool start_array(std::size_t) { return enter(); }
    bool end_array() {
        leave();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        noteParseError(ex);
        return false;
    }
    bool failed() const { return !message.empty(); }
};

// Runs the reader over `text` with `handler`: none when it read one whole
// value that the handler took, else why not.
template <typename Handler>
std::optional<std::string> readWith(std::string_view text, Handler& handler) {
    try {
        const bool complete =
            Json::sax_parse(text, &handler, nlohmann::detail::input_format_t::json, true);
        if (complete && !handler.failed()) return std::nullopt;
        if (handler.message.empty()) return std::string("unreadable JSON");
        return std::move(handler.message);
    } catch (const std::bad_alloc&) {
        return std::string("out of memory");
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
}

}  // namespace

std::string_view withoutByteOrderMark(std::string_view text) {
    if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.remove_prefix(3);
    return text;
}

bool isJsonText(const std::string& text, std::string* error) {
    static_assert(kJsonTextPadding >= simdjson::SIMDJSON_PADDING);
    try {
        // simdjson accepts no text that the reader refuses (its depth bound
        // set to the reader's), but refuses a few that the reader takes
        // (integers beyond 64 bits, say): only its "yes" is final.
        const std::string_view json = withoutByteOrderMark(text);
        const bool padded = text.capacity() >= text.size() + kJsonTextPadding;
        simdjson::dom::parser parser;
        simdjson::dom::element root;
        if (!json.empty() && parser.allocate(json.size(), kMaxJsonDepth) == simdjson::SUCCESS &&
            parser.parse(json.data(), json.size(), !padded).get(root) == simdjson::SUCCESS) {
            return true;
        }
    } catch (const std::bad_alloc&) {
        // The reader below needs no memory of its own.
    }
    BoundedChecker checker;
    std::optional<std::string> message = readWith(text, checker);
    if (!message) return true;
    if (error) *error = std::move(*message);
    return false;
}

Json parseJson(std::string_view text, std::string* error) {
    Json result;
    BoundedBuilder builder(result);
    std::optional<std::string> message = readWith(text, builder);
    if (!message) return result;
    if (error) *error = std::move(*message);
    return Json(Json::value_t::discarded);
}

}  // namespace tolva
