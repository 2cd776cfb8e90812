#pragma once

#include <QString>

namespace zolv::engine {

// What the start-up reads found of a routing write that did not finish: the marker was in the store,
// and, apart from the marker's own notice, the last start-up read that failed. A resume is offered
// only while `pending` holds and is allowed only while `otherRefusal` is empty. A start that chooses
// every device anew replaces the stored routing instead: the bindings are usable for that start
// (`choosing`), and the refusal it lifted (`liftedRefusal`) comes back when the start ends without
// having written its routing. A start-up refusal of something else than a routing key (a scene
// that did not read, a store that cannot be read) rules that start out (`choiceRuledOut`): its
// later saves would replace what was not read.
//
// Thread use: the Runtime's main thread.
struct InterruptedRoutingWrite {
    bool pending = false;
    QString otherRefusal;
    bool choiceRuledOut = false;
    bool choosing = false;
    QString liftedRefusal;
};

// The notice of a marker found at start.
inline const QString kInterruptedRoutingWriteNotice = QStringLiteral("上次设备绑定保存未完成，已保留配置并关闭自动启动");

// Whether a start-up notice is that of a routing key's read, which a start choosing every device
// anew replaces.
inline bool isRoutingReadNotice(const QString &notice)
{
    for (const char *prefix : {"输出绑定读取失败", "监听设备读取失败", "保存的监听混音组引用无效", "保存的设备初始化标记无效",
                               "保存的监听复制模式无效", "混合区音源恢复失败"})
        if (notice.startsWith(QString::fromUtf8(prefix)))
            return true;
    return false;
}

} // namespace zolv::engine
