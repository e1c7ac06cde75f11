/*
 * Fills the controller's feature table with newly made shared objects. The camera features go in
 * through their own installer, and the secure input field is chosen by a static call before the
 * password dialog object is made.
 */
#include "app/features/Features.h"

#include <memory>

#include "app/MainViewController.h"
#include "app/bizlog/LogUtil.h"
#include "app/camera/CameraFeatures.h"
#include "app/cert/CaHandle.h"
#include "app/device/DeviceHelpersImpl.h"
#include "app/dialogs/PasswordDialogImpl.h"
#include "app/location/LocationFeature.h"
#include "keyboard/ui/SIPInputField.h"

void installFeatures(MainViewController& vc) {
  vc.features.device = std::make_shared<DeviceHelpersImpl>();
  vc.features.certificates = std::make_shared<CaHandle>();
  vc.features.businessLog = std::make_shared<LogUtilBusinessLog>();
  vc.features.location = std::make_shared<LocationFeature>();
  installCameraFeatures(vc);
  SIPInputField::installAsSecureInputField();
  vc.features.passwordDialog = std::make_shared<PasswordDialogImpl>();
}
