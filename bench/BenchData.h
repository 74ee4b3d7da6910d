#pragma once
// Data generators and process set-up shared by the benchmarks.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "Platform/Json.h"

namespace tolva::bench {

// A "form-patient"-like list of `count` row objects of about `rowBytes`
// bytes of compact JSON each: ids 1..count, "auto_name", "archived" and
// "deleted" false (so every row passes the forced filter of list reads), a
// few typed columns for filters and sorts, and a "notes" text that pads the
// row to size. The same seed gives the same rows.
inline Json makePatientRows(std::size_t count, std::size_t rowBytes = 1024,
                            std::uint32_t seed = 42) {
    static const char* const kFirst[] = {"Ann", "Bea", "Carl", "Dora", "Emil", "Fay", "Gus", "Hal"};
    static const char* const kLast[] = {"Smith", "Goldsmith", "Smyth", "Jones", "Brown", "Lee"};
    std::mt19937 random(seed);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };

    Json rows = Json::array();
    for (std::size_t i = 0; i < count; ++i) {
        const std::string first = kFirst[pick(std::size(kFirst))];
        const std::string last = kLast[pick(std::size(kLast))];
        char dob[16];
        std::snprintf(dob, sizeof dob, "%02zu/%02zu/%04zu", 1 + pick(12), 1 + pick(28),
                      1930 + pick(90));
        Json row = Json::object();
        row["id"] = static_cast<std::int64_t>(i + 1);
        row["auto_name"] = last + ", " + first;
        row["first_name"] = first;
        row["last_name"] = last;
        row["dob"] = dob;
        row["age"] = static_cast<int>(pick(100));
        row["status"] = pick(2) == 0;
        row["archived"] = false;
        row["deleted"] = false;
        row["notes"] = "";
        const std::size_t used = row.dump().size();
        std::string notes;
        while (used + notes.size() < rowBytes) notes.push_back(static_cast<char>('a' + pick(26)));
        row["notes"] = std::move(notes);
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace tolva::bench
