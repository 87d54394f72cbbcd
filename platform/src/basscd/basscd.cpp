// Placeholder replaced by the CD add-on proper.
#include "bass_addon.h"
static const KervPluginInfo kInfo = {"basscd", 0x02041100};
extern "C" KERV_BASS_EXPORT const KervPluginInfo* BASS_Kerv_PluginInfo(void) { return &kInfo; }
__attribute__((constructor)) static void register_options() { BASS_Kerv_RegisterConfig(BASS_CONFIG_CD_AUTOSPEED, 1); }
