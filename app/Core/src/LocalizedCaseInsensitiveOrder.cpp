/*
 * Compares strings with case ignored, in the user's locale or a named one, through an ICU collator
 * held behind a private Collation type. When no collator exists or ICU fails, it falls back to
 * byte order. The free functions compare plain strings, or the name or domain fields of
 * dictionaries, through it.
 */
#include "quillaro/app/LocalizedCaseInsensitiveOrder.hpp"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/stringpiece.h>

#include <cstring>

namespace quillaro::app {

struct LocalizedCaseInsensitiveOrder::Collation {
    std::unique_ptr<icu::Collator> collator;
};

namespace {

// Secondary strength ignores case but keeps accents: "apple" equals "Apple", while "resume" and
// "résumé" differ. Returns null when ICU fails.
std::unique_ptr<icu::Collator> makeCollator(const icu::Locale& locale) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(locale, status));
    if (U_FAILURE(status) || !collator) return nullptr;
    collator->setStrength(icu::Collator::SECONDARY);
    return collator;
}

// The user's locale. The C and POSIX locales name no language; ICU maps them to "en_US_POSIX",
// whose collation orders by code point (upper case before lower case), so they take the root
// collation instead.
icu::Locale userLocale() {
    const icu::Locale& locale = icu::Locale::getDefault();
    if (std::strcmp(locale.getVariant(), "POSIX") == 0) return icu::Locale::getRoot();
    return locale;
}

// Narrows the string_view size to ICU's int32_t length.
icu::StringPiece piece(std::string_view text) {
    return icu::StringPiece(text.data(), static_cast<int32_t>(text.size()));
}

}  // namespace

LocalizedCaseInsensitiveOrder::LocalizedCaseInsensitiveOrder()
    : collation_(std::make_unique<Collation>(Collation{makeCollator(userLocale())})) {}

LocalizedCaseInsensitiveOrder::LocalizedCaseInsensitiveOrder(const std::string& locale)
    : collation_(
          std::make_unique<Collation>(Collation{makeCollator(icu::Locale(locale.c_str()))})) {}

LocalizedCaseInsensitiveOrder::~LocalizedCaseInsensitiveOrder() = default;
LocalizedCaseInsensitiveOrder::LocalizedCaseInsensitiveOrder(
    LocalizedCaseInsensitiveOrder&&) noexcept = default;
LocalizedCaseInsensitiveOrder& LocalizedCaseInsensitiveOrder::operator=(
    LocalizedCaseInsensitiveOrder&&) noexcept = default;

// Gives -1, 0 or 1: from the collator when it compares successfully, otherwise from byte-wise
// comparison.
int LocalizedCaseInsensitiveOrder::compare(std::string_view left, std::string_view right) const {
    if (collation_ && collation_->collator) {
        UErrorCode status = U_ZERO_ERROR;
        const UCollationResult result =
            collation_->collator->compareUTF8(piece(left), piece(right), status);
        if (U_SUCCESS(status)) return static_cast<int>(result);
    }
    return left.compare(right) < 0 ? -1 : (left == right ? 0 : 1);
}

// Builds a new collator for the default locale on each call.
int compareStringsCaseInsensitive(std::string_view left, std::string_view right) {
    return LocalizedCaseInsensitiveOrder().compare(left, right);
}

// A missing name compares as an empty string, as does a missing domain below.
int compareApplicationsByName(const LooseValue& left, const LooseValue& right,
                              const LocalizedCaseInsensitiveOrder& order) {
    return order.compare(stringOrDefault(valueForKey(left, "name"), ""),
                         stringOrDefault(valueForKey(right, "name"), ""));
}

int compareWebsitesByDomain(const LooseValue& left, const LooseValue& right,
                            const LocalizedCaseInsensitiveOrder& order) {
    return order.compare(stringOrDefault(valueForKey(left, "domain"), ""),
                         stringOrDefault(valueForKey(right, "domain"), ""));
}

}  // namespace quillaro::app
