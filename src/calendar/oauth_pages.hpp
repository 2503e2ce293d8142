#pragma once
// The pages the redirect listener shows in the browser at the end of a sign-in.
#include <string>
#include <string_view>

namespace nimbrel::calendar::oauth {

// Where the success page sends the browser: a link of the program's own scheme, which brings
// the main window forward.
inline constexpr std::string_view kDoneUrl = "nimbrel://oauth/done";

// "data:image/png;base64,…" of the 128 × 128 application icon; made once, on first use.
const std::string& app_icon_data_uri();
// "Connected": returns the browser to kDoneUrl after 300 ms, with a link for when it does not.
std::string success_page();
// "Not connected": the sign-in did not complete.
std::string failure_page();

}  // namespace nimbrel::calendar::oauth
