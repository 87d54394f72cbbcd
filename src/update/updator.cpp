#include "update/updator.h"

namespace updator {

void run(const std::string& /*title*/, const std::string& /*version*/, int /*portable*/) {}

}  // namespace updator
