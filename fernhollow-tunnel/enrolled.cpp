/*
 * Decodes the hub's enrolment reply with the shared JSON record reader, driven by the `Describe`
 * field list.
 */
#include "fernhollow-tunnel/enrolled.hpp"

#include "support/json/record_decode.hpp"

namespace tunnel {

support::json::DecodeResult<Enrolled> decode_enrolled(std::string_view text) {
  return support::json::decode_text<Enrolled>(text);
}

}  // namespace tunnel
