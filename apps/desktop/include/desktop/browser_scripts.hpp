#pragma once
// The scripts the in-app browser runs inside a tab's page. Their sources are the .js files
// in apps/desktop/src/page_scripts, built into the program. Scripts that take an argument
// are function expressions: append the argument as JSON text in parentheses.
//
// Their traces in a page: the attribute data-mivo-ref and the globals __mivoCap,
// __mivoDiag, __mivoCursor and __mivoSelector.
#include <string_view>

namespace desktop::browser {

// The page's interactive elements (numbered e1, e2, ...) and its visible text.
extern const std::string_view SNAPSHOT_SCRIPT;
// click, type, press or scroll on a numbered element; (arguments object).
extern const std::string_view ACTION_SCRIPT;
// Moves the virtual pointer onto a numbered element; (arguments object).
extern const std::string_view CURSOR_SCRIPT;
// Starts drawing the page into a JPEG; ({"caption"}). Read the outcome with the poll.
extern const std::string_view CAPTURE_SCRIPT;
extern const std::string_view CAPTURE_POLL_SCRIPT;
// The recorder of console errors, uncaught errors, rejections and failed fetches; runs at
// the start of every page a tab loads.
extern const std::string_view DIAGNOSTICS_SCRIPT;
// Takes the recorder's entries and adds the page checks; ({"clear", "include_network"}).
extern const std::string_view DRAIN_SCRIPT;
// The element picker; ("element" | "area" | "off").
extern const std::string_view SELECTOR_SCRIPT;
extern const std::string_view SELECTION_POLL_SCRIPT;

}  // namespace desktop::browser
