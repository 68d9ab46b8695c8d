// Placeholder until the co-processor sections land.
#include "app/info_sections.h"

namespace ulx::app {

void printZigbeeSection(cpc::CpcClass&) {}
void printOpenThreadSection(cpc::CpcClass&) {}

}  // namespace ulx::app
