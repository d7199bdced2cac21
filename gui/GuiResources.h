#pragma once
// The pictures the desktop programs share (":/icons/..."). They are compiled into a static
// library, so each program registers them once before its first window is made.
void InitGuiResources();
