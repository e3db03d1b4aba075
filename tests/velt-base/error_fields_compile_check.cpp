// Compiled by the base.error_fields_* tests, each with one read of a field
// through a FieldTable (CHECK_CALL, CHECK_KIND and CHECK_NAME; no kind for
// text_of_some_kind): a read the table allows must compile, and one it does
// not (a misspelt name, a name of another kind, a number read as a text)
// must not.

#include "velt/base/error_fields.hpp"

namespace {

enum class ProbeKind : std::uint8_t { Plain, Pair, Named };

constexpr velt::base::ErrorVariant kProbeVariants[] = {
    {"Plain"},
    {"Pair", {"expected", "actual"}},
    {"Named", {}, {"host"}},
};
constexpr velt::base::FieldTable<ProbeKind> kProbeFields{kProbeVariants};

}  // namespace

#define CHECK_TEXT_OF(x) #x
#define CHECK_TEXT(x) CHECK_TEXT_OF(x)

std::string_view checked_read() {
#ifdef CHECK_KIND
  return kProbeFields.CHECK_CALL(ProbeKind::CHECK_KIND, CHECK_TEXT(CHECK_NAME));
#else
  return kProbeFields.CHECK_CALL(CHECK_TEXT(CHECK_NAME));
#endif
}
