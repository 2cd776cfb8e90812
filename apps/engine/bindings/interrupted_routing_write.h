#pragma once

#include <QString>

namespace zolv::engine {

// What the start-up reads found of a routing write that did not finish: the marker was in the store,
// and, apart from the marker's own notice, the last start-up read that failed. A resume is offered
// only while `pending` holds and is allowed only while `otherRefusal` is empty. A start that chooses
// every device anew replaces the stored routing instead: the bindings are usable for that start
// (`choosing`), and the refusal it lifted (`liftedRefusal`) comes back when the start ends without
// having written its routing.
//
// Thread use: the Runtime's main thread.
struct InterruptedRoutingWrite {
    bool pending = false;
    QString otherRefusal;
    bool choosing = false;
    QString liftedRefusal;
};

// The notice of a marker found at start.
inline const QString kInterruptedRoutingWriteNotice = QStringLiteral("上次设备绑定保存未完成，已保留配置并关闭自动启动");

} // namespace zolv::engine
