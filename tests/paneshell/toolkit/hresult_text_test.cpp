// How a failed COM call reads in the start-up report.
#include "toolkit/hresult_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using paneshell::toolkit::hresult_text;
using paneshell::toolkit::start_failure_text;

std::int32_t hr(std::uint32_t bits) { return static_cast<std::int32_t>(bits); }

TEST(HresultText, EightUpperCaseHexDigitsAndAHintOnlyForWhatAUserCanMend) {
  struct Case {
    std::uint32_t result;
    const char* plain;
    const char* at_start;
  };
  const Case cases[] = {
      {0x80070002U, "HRESULT 0x80070002", "HRESULT 0x80070002, no WebView2 runtime is installed"},
      {0x80070005U, "HRESULT 0x80070005", "HRESULT 0x80070005, the data folder cannot be written"},
      {0x8007139FU, "HRESULT 0x8007139F", "HRESULT 0x8007139F"},  // ERROR_INVALID_STATE
      {0x80004004U, "HRESULT 0x80004004", "HRESULT 0x80004004"},  // E_ABORT
      {0x80004005U, "HRESULT 0x80004005", "HRESULT 0x80004005"},  // E_FAIL
      {0x8007000EU, "HRESULT 0x8007000E", "HRESULT 0x8007000E"},  // E_OUTOFMEMORY
      {0x00000000U, "HRESULT 0x00000000", "HRESULT 0x00000000"},
      {0x00000001U, "HRESULT 0x00000001", "HRESULT 0x00000001"},  // S_FALSE
      {0xFFFFFFFFU, "HRESULT 0xFFFFFFFF", "HRESULT 0xFFFFFFFF"},
      {0x00070002U, "HRESULT 0x00070002", "HRESULT 0x00070002"},  // not the failure bit
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hresult_text(hr(c.result)), c.plain);
    EXPECT_EQ(start_failure_text(hr(c.result)), c.at_start);
  }
}

}  // namespace
