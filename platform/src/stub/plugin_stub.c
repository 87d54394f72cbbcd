/* A stand-in for one decoder add-on of the audio library: it registers under its name and
 * decodes nothing. Built once per add-on name (KERV_PLUGIN_NAME). */
#include "bass_addon.h"

static const KervPluginInfo kInfo = {KERV_PLUGIN_NAME, 0x02041100};

KERV_BASS_EXPORT const KervPluginInfo* BASS_Kerv_PluginInfo(void) { return &kInfo; }
