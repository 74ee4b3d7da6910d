#pragma once
// The object type of tolva::Json: keys in insertion order (as the server
// sent them), each key once, found in O(1) on average however wide the
// object is.
//
// Entries live in one vector in insertion order; iteration, comparison and
// writing walk it. An object with more than kLinearLookupLimit keys also
// keeps an open-addressing index of vector positions (linear probing, load
// at most one half). Keys are hashed with SipHash-1-3 under a key chosen at
// random once per process, so a sender cannot pick names that collide and
// turn a parse back into a quadratic one. The index holds positions, not
// pointers, so copies and moves of the map stay valid as they are.
//
// Semantics are those of the map nlohmann::ordered_json uses: emplace and
// insert keep the existing value of a key that is already there (so the
// reader, which assigns through operator[], keeps a repeated key at its
// first position with its last value); erase shifts the later entries up.
//
// Not thread-safe; the same rules as for any standard container apply.
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tolva {

namespace json_object_map_detail {

// SipHash-1-3 of `text` under a per-process random key.
inline std::uint64_t hashKey(std::string_view text) noexcept {
    struct Key {
        std::uint64_t k0, k1;
    };
    static const Key key = []() -> Key {
        try {
            std::random_device device;
            auto word = [&device] {
                return (static_cast<std::uint64_t>(device()) << 32) ^ device();
            };
            return Key{word(), word()};
        } catch (...) {
            // No entropy source: the clock still keeps the key unguessable
            // enough for a sender who cannot watch the process start.
            const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
            const auto wall = std::chrono::system_clock::now().time_since_epoch().count();
            return Key{static_cast<std::uint64_t>(now) * 0x9E3779B97F4A7C15ULL,
                       static_cast<std::uint64_t>(wall) ^ reinterpret_cast<std::uintptr_t>(&now)};
        }
    }();
    auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
    std::uint64_t v0 = 0x736f6d6570736575ULL ^ key.k0;
    std::uint64_t v1 = 0x646f72616e646f6dULL ^ key.k1;
    std::uint64_t v2 = 0x6c7967656e657261ULL ^ key.k0;
    std::uint64_t v3 = 0x7465646279746573ULL ^ key.k1;
    auto round = [&] {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    };
    const char* data = text.data();
    std::size_t left = text.size();
    for (; left >= 8; left -= 8, data += 8) {
        std::uint64_t m;
        std::memcpy(&m, data, 8);  // little-endian hosts only, as the rest of the build
        v3 ^= m;
        round();
        v0 ^= m;
    }
    std::uint64_t last = static_cast<std::uint64_t>(text.size()) << 56;
    for (std::size_t i = 0; i < left; ++i)
        last |= static_cast<std::uint64_t>(static_cast<unsigned char>(data[i])) << (8 * i);
    v3 ^= last;
    round();
    v0 ^= last;
    v2 ^= 0xff;
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
}

// Keys that can be looked up without building a Key first (std::string,
// std::string_view, const char*).
template <class K>
inline constexpr bool isLookupKey = std::is_convertible_v<const K&, std::string_view>;

}  // namespace json_object_map_detail

// Counts nothing. A test passes a type of its own with a static
// `void comparedKeys()` to count the key comparisons a lookup makes.
struct NoKeyComparisonCount {
    static void comparedKeys() noexcept {}
};

template <class Key, class T, class IgnoredLess = std::less<Key>,
          class Allocator = std::allocator<std::pair<const Key, T>>,
          class KeyComparisonCount = NoKeyComparisonCount>
class JsonObjectMap {
    static_assert(std::is_same_v<Key, std::string>, "keys are std::string");

  public:
    using key_type = Key;
    using mapped_type = T;
    using value_type = std::pair<const Key, T>;
    using allocator_type = Allocator;
    using Container = std::vector<value_type, Allocator>;
    using iterator = typename Container::iterator;
    using const_iterator = typename Container::const_iterator;
    using reverse_iterator = typename Container::reverse_iterator;
    using const_reverse_iterator = typename Container::const_reverse_iterator;
    using size_type = typename Container::size_type;
    using difference_type = typename Container::difference_type;
    using reference = value_type&;
    using const_reference = const value_type&;
    // Equality, transparent: nlohmann::basic_json takes it as the object
    // comparator and then accepts string views and C strings as keys.
    using key_compare = std::equal_to<>;

    // Objects up to this size are searched by a scan and carry no index.
    static constexpr size_type kLinearLookupLimit = 8;

    JsonObjectMap() noexcept(noexcept(Allocator())) = default;
    explicit JsonObjectMap(const Allocator& allocator) : items_(allocator) {}
    template <class InputIt>
    JsonObjectMap(InputIt first, InputIt last, const Allocator& allocator = Allocator())
        : items_(allocator) {
        insert(first, last);
    }
    JsonObjectMap(std::initializer_list<value_type> init, const Allocator& allocator = Allocator())
        : items_(allocator) {
        insert(init.begin(), init.end());
    }
    JsonObjectMap(const JsonObjectMap&) = default;
    JsonObjectMap(JsonObjectMap&&) noexcept = default;
    // Entries have a const key, so a map is assigned by copy-and-swap.
    JsonObjectMap& operator=(const JsonObjectMap& other) {
        if (this != &other) {
            JsonObjectMap copy(other);
            swap(copy);
        }
        return *this;
    }
    JsonObjectMap& operator=(JsonObjectMap&& other) noexcept {
        swap(other);
        return *this;
    }
    ~JsonObjectMap() = default;

    void swap(JsonObjectMap& other) noexcept {
        items_.swap(other.items_);
        slots_.swap(other.slots_);
    }
    friend void swap(JsonObjectMap& a, JsonObjectMap& b) noexcept { a.swap(b); }

    // ---- iteration and size (insertion order)
    iterator begin() noexcept { return items_.begin(); }
    iterator end() noexcept { return items_.end(); }
    const_iterator begin() const noexcept { return items_.begin(); }
    const_iterator end() const noexcept { return items_.end(); }
    const_iterator cbegin() const noexcept { return items_.cbegin(); }
    const_iterator cend() const noexcept { return items_.cend(); }
    reverse_iterator rbegin() noexcept { return items_.rbegin(); }
    reverse_iterator rend() noexcept { return items_.rend(); }
    const_reverse_iterator rbegin() const noexcept { return items_.rbegin(); }
    const_reverse_iterator rend() const noexcept { return items_.rend(); }
    bool empty() const noexcept { return items_.empty(); }
    size_type size() const noexcept { return items_.size(); }
    size_type max_size() const noexcept { return items_.max_size(); }
    // Like the vector the entries live in; nlohmann::basic_json checks for
    // it to know that an insertion may move the other entries.
    size_type capacity() const noexcept { return items_.capacity(); }

    void clear() noexcept {
        items_.clear();
        slots_.clear();
    }

    // ---- lookup
    template <class K, std::enable_if_t<json_object_map_detail::isLookupKey<K>, int> = 0>
    iterator find(const K& key) {
        const size_type position = positionOf(std::string_view(key));
        return position == npos ? items_.end() : items_.begin() + difference_type(position);
    }
    template <class K, std::enable_if_t<json_object_map_detail::isLookupKey<K>, int> = 0>
    const_iterator find(const K& key) const {
        const size_type position = positionOf(std::string_view(key));
        return position == npos ? items_.end() : items_.begin() + difference_type(position);
    }
    template <class K, std::enable_if_t<json_object_map_detail::isLookupKey<K>, int> = 0>
    size_type count(const K& key) const {
        return positionOf(std::string_view(key)) == npos ? 0 : 1;
    }
    template <class K, std::enable_if_t<json_object_map_detail::isLookupKey<K>, int> = 0>
    bool contains(const K& key) const {
        return count(key) != 0;
    }

    template <class K, std::enable_if_t<json_object_map_detail::isLookupKey<K>, int> = 0>
    T& at(const K& key) {
        const auto it = find(key);
        if (it == end()) throw std::out_of_range("key not found");
        return it->second;
    }
    template <class K, std::enable_if_t<json_object_map_detail::isLookupKey<K>, int> = 0>
    const T& at(const K& key) const {
        const auto it = find(key);
        if (it == end()) throw std::out_of_range("key not found");
        return it->second;
    }

    template <class K, std::enable_if_t<json_object_map_detail::isLookupKey<K>, int> = 0>
    T& operator[](K&& key) {
        return emplace(std::forward<K>(key), T{}).first->second;
    }
    template <class K, std::enable_if_t<json_object_map_detail::isLookupKey<K>, int> = 0>
    const T& operator[](const K& key) const {
        return at(key);
    }

    // ---- insertion: a key already present keeps its value and position
    template <class K, std::enable_if_t<json_object_map_detail::isLookupKey<K>, int> = 0>
    std::pair<iterator, bool> emplace(K&& key, T&& value) {
        const std::string_view name(key);
        const std::uint64_t hash = indexed() ? hashOf(name) : 0;
        const size_type position = indexed() ? probe(name, hash) : scan(name);
        if (position != npos) return {items_.begin() + difference_type(position), false};
        items_.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::forward<K>(key)),
                            std::forward_as_tuple(std::move(value)));
        indexLast(hash);
        return {std::prev(items_.end()), true};
    }

    std::pair<iterator, bool> insert(const value_type& entry) {
        const auto it = find(entry.first);
        if (it != end()) return {it, false};
        items_.push_back(entry);
        indexLast(indexed() ? hashOf(entry.first) : 0);
        return {std::prev(items_.end()), true};
    }
    std::pair<iterator, bool> insert(value_type&& entry) {
        return emplace(entry.first, std::move(entry.second));
    }
    template <class InputIt,
              std::enable_if_t<
                  std::is_convertible_v<typename std::iterator_traits<InputIt>::iterator_category,
                                        std::input_iterator_tag>,
                  int> = 0>
    void insert(InputIt first, InputIt last) {
        for (; first != last; ++first) {
            const auto& entry = *first;
            emplace(Key(entry.first), T(entry.second));
        }
    }

    // ---- removal: later entries move up one place each
    template <class K, std::enable_if_t<json_object_map_detail::isLookupKey<K>, int> = 0>
    size_type erase(const K& key) {
        const auto it = find(key);
        if (it == end()) return 0;
        erase(it);
        return 1;
    }
    iterator erase(iterator position) { return erase(position, std::next(position)); }
    iterator erase(iterator first, iterator last) {
        const auto offset = std::distance(items_.begin(), first);
        const auto removed = std::distance(first, last);
        if (removed == 0) return items_.begin() + offset;
        // The key is const, so entries are moved by destroying and
        // re-creating them in place.
        for (auto it = first; std::next(it, removed) != items_.end(); ++it) {
            it->~value_type();
            ::new (static_cast<void*>(std::addressof(*it)))
                value_type(std::move(*std::next(it, removed)));
        }
        for (auto i = removed; i > 0; --i) items_.pop_back();
        rebuildIndex();
        return items_.begin() + offset;
    }

    // Entries in order; nlohmann::basic_json compares objects with these.
    friend bool operator==(const JsonObjectMap& a, const JsonObjectMap& b) {
        return a.items_ == b.items_;
    }
    friend auto operator<=>(const JsonObjectMap& a, const JsonObjectMap& b) {
        return a.items_ <=> b.items_;
    }

  private:
    using Slot = std::uint32_t;  // position + 1; 0 is an empty slot
    static constexpr size_type npos = static_cast<size_type>(-1);

    bool indexed() const noexcept { return !slots_.empty(); }

    static std::uint64_t hashOf(std::string_view key) noexcept {
        return json_object_map_detail::hashKey(key);
    }

    size_type scan(std::string_view key) const noexcept {
        for (size_type i = 0; i < items_.size(); ++i) {
            KeyComparisonCount::comparedKeys();
            if (items_[i].first == key) return i;
        }
        return npos;
    }

    size_type probe(std::string_view key, std::uint64_t hash) const noexcept {
        const size_type mask = slots_.size() - 1;
        for (size_type slot = size_type(hash) & mask;; slot = (slot + 1) & mask) {
            const Slot entry = slots_[slot];
            if (entry == 0) return npos;
            KeyComparisonCount::comparedKeys();
            if (items_[entry - 1].first == key) return entry - 1;
        }
    }

    size_type positionOf(std::string_view key) const noexcept {
        return indexed() ? probe(key, hashOf(key)) : scan(key);
    }

    void place(size_type position, std::uint64_t hash) noexcept {
        const size_type mask = slots_.size() - 1;
        size_type slot = size_type(hash) & mask;
        while (slots_[slot] != 0) slot = (slot + 1) & mask;
        slots_[slot] = static_cast<Slot>(position + 1);
    }

    // Records the entry just appended (whose hash is `hash` when indexed).
    void indexLast(std::uint64_t hash) {
        if (items_.size() > std::numeric_limits<Slot>::max() - 1)
            throw std::length_error("JSON object too large");
        if (!indexed()) {
            if (items_.size() > kLinearLookupLimit) rebuildIndex();
            return;
        }
        if (2 * items_.size() > slots_.size()) {
            rebuildIndex();
            return;
        }
        place(items_.size() - 1, hash);
    }

    void rebuildIndex() {
        slots_.clear();
        if (items_.size() <= kLinearLookupLimit) {
            slots_.shrink_to_fit();
            return;
        }
        size_type capacity = 16;
        while (capacity < 2 * items_.size()) capacity *= 2;
        slots_.assign(capacity, 0);
        for (size_type i = 0; i < items_.size(); ++i) place(i, hashOf(items_[i].first));
    }

    Container items_;
    std::vector<Slot> slots_;  // empty, or a power of two at least twice size()
};

}  // namespace tolva
