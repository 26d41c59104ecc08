#include "format/header.h"

namespace qs {
// Placeholder until the reader lands.
Result<Header> read_header_text(std::string_view) {
  return QsError::malformed(detail::json_error("EOF while parsing a value", 1, 0));
}
}  // namespace qs
