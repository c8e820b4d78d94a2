#pragma once

// Registers the compiled-in icon bundle (":/Icons/", ":/Legal/icons.txt") and the emoji
// list (":/Emoticon/Unicode/5.0/emoji-test.txt"). Safe to call more than once.
void parloxInitResources();

// Unregisters both bundles again; nothing may use them afterwards.
void parloxCleanupResources();
