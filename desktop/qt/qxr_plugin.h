// SPDX-License-Identifier: Apache-2.0
// The Qt image I/O plug-in for .qxr files, over libnorv: one source for Qt 5
// and Qt 6. Qt finds it in an imageformats folder of its plug-in path and
// reads its keys (the format name "qxr") and MIME type from qxr.json.
#ifndef NORV_QXR_PLUGIN_H
#define NORV_QXR_PLUGIN_H

#include <QtGui/QImageIOPlugin>

class QxrPlugin : public QImageIOPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QImageIOHandlerFactoryInterface" FILE "qxr.json")

 public:
  Capabilities capabilities(QIODevice* device, const QByteArray& format) const override;
  QImageIOHandler* create(QIODevice* device, const QByteArray& format) const override;
};

#endif
