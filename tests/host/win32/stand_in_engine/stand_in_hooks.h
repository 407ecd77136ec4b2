/* Test-only controls of the stand-in engine, beyond the engine's C API. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "quillory/engine/engine_api.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum
{
    QlStandInFailNothing = 0,
    QlStandInFailEngine = 1, /* QlEngineCreate gives null */
    QlStandInFailView = 2,   /* QlViewControllerCreate gives null */
} QlStandInFailure;

/* Forgets every option set below. */
QL_ENGINE_EXPORT void QlStandInReset(void);
/* Overrides the QUILLORY_STAND_IN_FAIL environment variable ("engine" or "view"). */
QL_ENGINE_EXPORT void QlStandInSetFailure(QlStandInFailure failure);
/* While held, no frame is drawn; releasing draws the pending one. */
QL_ENGINE_EXPORT void QlStandInHoldFrames(bool hold);
/* Makes the engine consume `message` in QlViewControllerHandleTopLevelWindowProc with `result`;
 * 0 consumes nothing. */
QL_ENGINE_EXPORT void QlStandInConsumeMessage(unsigned int message, intptr_t result);

QL_ENGINE_EXPORT int QlStandInFramesDrawn(QlEngineRef engine);
QL_ENGINE_EXPORT int QlStandInFontReloads(QlEngineRef engine);
QL_ENGINE_EXPORT int QlStandInLiveEngines(void);

/* Called by the plug-in stubs' registration entries: records that the entry `entry` received
 * `registrar`, so tests can check each entry got the registrar asked for under its own name. */
QL_ENGINE_EXPORT void QlStandInRecordEntry(QlPluginRegistrarRef registrar, const char *entry);
/* "entry<-plugin name" lines, in call order. */
QL_ENGINE_EXPORT const char *QlStandInEntryLog(QlEngineRef engine);

#ifdef __cplusplus
}
#endif
