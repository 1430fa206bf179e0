#pragma once

// What the tests and the fixture plug-in library agree on.

#include "plugin_interface.h"

// The one MIME type the fixture serves.
static const char* const fixtureMimeType = "application/x-fixture";
// Its ActiveX class, {0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}.
static const QxGuid fixtureClassId = {
    0x0F1E2D3C, 0x4B5A, 0x6978, {0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0}};
