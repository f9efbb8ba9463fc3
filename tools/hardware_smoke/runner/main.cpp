// hardware_smoke: smoke checks of an attached ZEL accelerator, run by the case runner.
#include "checks/check_table.h"
#include "runner.h"

int main(int argc, char** argv) {
  return hardware_smoke::run_checks(argc, argv, hardware_smoke::check_table());
}
