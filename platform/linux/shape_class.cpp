/*
 * Packs kind and number into one priority: queue 5 gives 0x00020005.
 */
#include "platform/linux/shape_class.h"

namespace trelk {

uint32_t shape_class_priority(bool queue, uint16_t nr) { return (queue ? 0x00020000u : 0x00010000u) | nr; }

}  // namespace trelk
