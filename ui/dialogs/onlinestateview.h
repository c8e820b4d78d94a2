#pragma once

#include <QString>

// How an online state is presented. A friend who hides is shown exactly like one who is
// offline; only the user sees their own hiding state ("Hide" with the invisible icon).
// Values without a name (0, 3, anything unknown) are shown as offline.
namespace OnlineStateView {

QString name(int state, bool own);
// ":/Icons/<name>.png"
QString iconPath(int state, bool own);

} // namespace OnlineStateView
