// One clipboard message decoded; a message that decodes is encoded again and must give the same
// record, and the bodies that hold more records (format names, a file list, text) are read too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tessel/cliprdr/pdu/clipboard_pdu.hpp"
#include "tessel/core/decode.hpp"
#include "tessel/core/encode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessel::cliprdr;
  auto pdu = tessel::core::decode<ClipboardPdu>(std::span<const std::uint8_t>(data, size));
  if (!pdu) return 0;
  if (const auto* list = pdu->get<FormatList>()) {
    (void)list->get_formats(true);
    (void)list->get_formats(false);
  }
  if (const auto* response = pdu->get<FormatDataResponse>()) {
    (void)response->to_unicode_string();
    if (auto files = response->to_file_list()) {
      // A list that decodes encodes again unless a name is too long for the field (a name holding
      // a lone surrogate never decodes).
      (void)FormatDataResponse::new_file_list(*files);
    }
  }
  auto bytes = tessel::core::encode_vec(*pdu);
  if (!bytes) std::abort();
  auto again = tessel::core::decode<ClipboardPdu>(*bytes);
  if (!again || !(*again == *pdu)) std::abort();
  return 0;
}
