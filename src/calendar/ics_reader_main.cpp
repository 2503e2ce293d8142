// `nimbrel-ics-reader`: the feed reader (calendar/ics_reader.hpp), started by the feed source
// for one downloaded feed; libical reads the feed's text in this process, never in the program.
#include "calendar/ics_reader.hpp"

int main() { nimbrel::calendar::ics::serve_reader(); }
