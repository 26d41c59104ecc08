// The core's one error type and the one table of message texts.
//
// Every failure of the format, reader, writer and statistics code is a QsError
// value; nothing in the core throws on purpose or touches Python. The binding
// layer turns message() into the text of a QuillStoreError.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace qs {

// Adding a kind: an enumerator before kCount and its name at the same
// position in kErrorKindNames (the static_assert below refuses a missing one).
enum class ErrorKind : uint8_t {
  BadMagic,
  UnsupportedVersion,
  UnknownFlags,
  ReservedFeature,
  MalformedHeader,
  InvalidOffsets,
  DuplicateTensor,
  TensorNotFound,
  UnknownDtype,
  ChecksumMismatch,
  Io,
  kCount,  // not a kind: how many there are; stays last
};

inline constexpr size_t kErrorKindCount = static_cast<size_t>(ErrorKind::kCount);

// Indexed by ordinal: each kind's name, the enumerator's own, as bindings
// show it to callers that sort errors without reading their messages.
inline constexpr std::array<std::string_view, kErrorKindCount> kErrorKindNames = {{
    "BadMagic",
    "UnsupportedVersion",
    "UnknownFlags",
    "ReservedFeature",
    "MalformedHeader",
    "InvalidOffsets",
    "DuplicateTensor",
    "TensorNotFound",
    "UnknownDtype",
    "ChecksumMismatch",
    "Io",
}};
static_assert(!kErrorKindNames.back().empty(), "kErrorKindNames needs one row per ErrorKind");

constexpr std::string_view error_kind_name(ErrorKind kind) {
  return kErrorKindNames[static_cast<size_t>(kind)];
}

class QsError {
 public:
  static QsError bad_magic(const uint8_t found[8]);
  static QsError unsupported_version(uint32_t version);
  static QsError unknown_flags(uint32_t bits);
  static QsError reserved_feature(std::string_view feature);
  static QsError malformed(std::string detail);
  static QsError invalid_offsets(std::string_view name, uint64_t begin, uint64_t end,
                                 uint64_t blob_length);
  static QsError duplicate_tensor(std::string_view name);
  static QsError tensor_not_found(std::string_view name);
  static QsError unknown_dtype(std::string_view text);
  static QsError checksum_mismatch();
  // An operating-system failure: strerror text plus " (os error N)"; the
  // number is kept for os_errno().
  static QsError io_errno(int code);
  // A path holding a NUL byte, which no system call can be given.
  static QsError io_nul_in_path();

  // What the error holds: for MalformedHeader the detail that follows
  // "quillstore: malformed header: ", for every other kind the whole message.
  const std::string& detail() const { return text_; }
  // The full user-visible message, beginning with "quillstore: ".
  std::string message() const;
  ErrorKind kind() const { return kind_; }
  // The operating system's error number of an Io error made by io_errno;
  // 0 for every other error, the NUL-in-path one included.
  int os_errno() const { return os_errno_; }

 private:
  QsError(ErrorKind kind, std::string text, int os_errno = 0)
      : kind_(kind), os_errno_(os_errno), text_(std::move(text)) {}
  ErrorKind kind_;  // only MalformedHeader changes how message() reads
  int os_errno_;
  std::string text_;
};

// Detail texts of MalformedHeader errors, one function each, so every text
// exists exactly once. Numbers and names that are facts of the format (prefix
// size, magic, limits) come from their constants, not from the text.
//
// The header reader keeps its own texts ("expected `:`", "missing field
// `dtype`"): each is chosen at one point of the scan, from state only the
// reader has, and reaches users only through json_error, which appends the
// position.
namespace detail {
std::string file_empty();
std::string file_too_short(uint64_t size);
std::string header_claims(uint64_t header_length, uint64_t available);
std::string ends_inside_padding();
std::string too_short_for_footer();
std::string zstd_decompression_failed(std::string_view reason);
// A compressed blob that inflates past what its header allows.
std::string zstd_blob_exceeds(uint64_t limit);
std::string zstd_compression_failed(std::string_view reason);
std::string json_error(std::string_view message, uint64_t line, uint64_t column);
std::string bad_format(std::string_view format);
std::string bad_format_version(uint32_t version);
std::string dimension_overflows_i64(std::string_view name);
std::string byte_count_overflows(std::string_view name, std::string_view dtype,
                                 std::string_view shape);
std::string offsets_span_mismatch(std::string_view name, std::string_view dtype,
                                  std::string_view shape, uint64_t expected, uint64_t span);
std::string verify_compressed_unsupported();
std::string data_size_mismatch(std::string_view name, std::string_view dtype,
                               std::string_view shape, uint64_t expected, uint64_t actual);
std::string empty_name();
std::string name_too_long(std::string_view name);
std::string metadata_too_large(std::string_view name, uint64_t size);
std::string stats_size_mismatch(uint64_t nbytes, uint64_t expected);
// A safetensors file (see safetensors.h) refused by its own rules.
std::string safetensors_too_short(uint64_t size);
std::string safetensors_header_too_long(uint64_t header_length);
std::string safetensors_header_claims(uint64_t header_length, uint64_t available);
std::string type_not_held(std::string_view name, std::string_view dtype);
std::string partial_bytes(std::string_view name, std::string_view dtype, std::string_view shape,
                          uint64_t per_byte);
std::string offsets_gap(std::string_view name, uint64_t begin, uint64_t covered);
std::string offsets_overlap(std::string_view name, uint64_t begin, uint64_t covered);
std::string data_not_covered(uint64_t covered, uint64_t blob_length);
std::string no_digest_to_verify();
}  // namespace detail

// The {found} text of the bad-magic message: the bytes decoded as UTF-8 (each
// maximal invalid sequence replaced by U+FFFD) between double quotes, with
// control, format, unassigned, separator and grapheme-extending characters
// escaped. Exposed for tests.
std::string render_debug_bytes(const uint8_t* bytes, size_t n);

// A value or a QsError.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(QsError error) : v_(std::in_place_index<1>, std::move(error)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const QsError& error() const& { return std::get<1>(v_); }
  QsError&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, QsError> v_;
};

// Success or a QsError.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(QsError error) : err_(std::in_place_index<1>, std::move(error)) {}
  static Status success() { return Status(); }
  bool ok() const { return err_.index() == 0; }
  explicit operator bool() const { return ok(); }
  const QsError& error() const& { return std::get<1>(err_); }
  QsError&& error() && { return std::get<1>(std::move(err_)); }

 private:
  std::variant<std::monostate, QsError> err_;
};

}  // namespace qs

// Propagate a failed Status or Result from the enclosing function.
#define QS_TRY(expr)                                          \
  do {                                                        \
    auto qs_try_result_ = (expr);                             \
    if (!qs_try_result_.ok()) return std::move(qs_try_result_).error(); \
  } while (0)

// Bind the value of a Result to `lhs`, or propagate its error.
#define QS_CONCAT_INNER_(a, b) a##b
#define QS_CONCAT_(a, b) QS_CONCAT_INNER_(a, b)
#define QS_ASSIGN_OR_RETURN(lhs, expr) \
  QS_ASSIGN_OR_RETURN_IMPL_(QS_CONCAT_(qs_result_, __LINE__), lhs, expr)
#define QS_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                              \
  if (!tmp.ok()) return std::move(tmp).error();   \
  lhs = std::move(tmp).value()
