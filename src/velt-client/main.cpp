#include <cstdlib>

#include "velt/base/output.hpp"

// Process entry. The command line, configuration and start-up are filled in
// as they are built; for now the program announces its build and stops.
int main() {
  velt::base::ignore_sigpipe();
  velt::base::out_line("velt-client build_id=2026-07-22-duplex-record-io-v40");
  velt::base::err_line("velt-client: run mode is not available in this build yet");
  return EXIT_FAILURE;
}
