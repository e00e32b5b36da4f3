#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "quillaro/app/LooseValue.hpp"

namespace quillaro::app {

// The localized case-insensitive order of the user interface's lists (applications by name,
// bundle identifiers, websites by domain): ICU collation for a locale at secondary strength, so
// "apple" and "Apple" compare equal while "é" still differs from "e". Text is UTF-8.
//
// One object holds one collator; it is not safe to use from several threads at once, so each
// sort makes its own (making one is cheap: ICU caches the locale's data).
class LocalizedCaseInsensitiveOrder {
  public:
    // The user's locale: ICU's default locale, which follows LC_ALL, LC_MESSAGES and LANG; the C
    // and POSIX locales take the root collation.
    LocalizedCaseInsensitiveOrder();
    // A named locale ("de", "sv_SE"); an unknown one falls back the way ICU falls back.
    explicit LocalizedCaseInsensitiveOrder(const std::string& locale);
    ~LocalizedCaseInsensitiveOrder();
    LocalizedCaseInsensitiveOrder(LocalizedCaseInsensitiveOrder&&) noexcept;
    LocalizedCaseInsensitiveOrder& operator=(LocalizedCaseInsensitiveOrder&&) noexcept;

    // Negative, zero or positive as `left` sorts before, with or after `right`. Without a
    // collator (ICU data missing) the byte order decides.
    int compare(std::string_view left, std::string_view right) const;
    bool operator()(std::string_view left, std::string_view right) const {
        return compare(left, right) < 0;
    }

  private:
    struct Collation;
    std::unique_ptr<Collation> collation_;
};

// The static comparisons of the native module, each with a collator for the user's locale made
// for the call (use a `LocalizedCaseInsensitiveOrder` directly to sort many).
int compareStringsCaseInsensitive(std::string_view left, std::string_view right);
// Two entries' `name`, each read as a string or as the empty string.
int compareApplicationsByName(const LooseValue& left, const LooseValue& right,
                              const LocalizedCaseInsensitiveOrder& order);
// Two entries' `domain`, each read as a string or as the empty string.
int compareWebsitesByDomain(const LooseValue& left, const LooseValue& right,
                            const LocalizedCaseInsensitiveOrder& order);

}  // namespace quillaro::app
