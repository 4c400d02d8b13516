// SPDX-License-Identifier: Apache-2.0
// The decoder's own GUIDs, made once and fixed: a registered codec is known by
// them, so they never change.
#ifndef NORV_WINDOWS_WIC_NORVWIC_GUIDS_H
#define NORV_WINDOWS_WIC_NORVWIC_GUIDS_H

#include <guiddef.h>

// The decoder's CLSID: {df6de129-b348-41b5-8a0f-44c505e9825f}
inline constexpr GUID NORV_WIC_DECODER = {
    0xdf6de129, 0xb348, 0x41b5, {0x8a, 0x0f, 0x44, 0xc5, 0x05, 0xe9, 0x82, 0x5f}};
// The container format: {24091c6d-5728-4aa7-b95d-04d21095e327}
inline constexpr GUID NORV_WIC_CONTAINER = {
    0x24091c6d, 0x5728, 0x4aa7, {0xb9, 0x5d, 0x04, 0xd2, 0x10, 0x95, 0xe3, 0x27}};
// The vendor: {02d713d9-b1a5-4c40-be8e-cab5371eef7a}
inline constexpr GUID NORV_WIC_VENDOR = {
    0x02d713d9, 0xb1a5, 0x4c40, {0xbe, 0x8e, 0xca, 0xb5, 0x37, 0x1e, 0xef, 0x7a}};

// The same as registry text.
#define NORV_WIC_DECODER_TEXT L"{DF6DE129-B348-41B5-8A0F-44C505E9825F}"
#define NORV_WIC_CONTAINER_TEXT L"{24091C6D-5728-4AA7-B95D-04D21095E327}"
#define NORV_WIC_VENDOR_TEXT L"{02D713D9-B1A5-4C40-BE8E-CAB5371EEF7A}"

#endif  // NORV_WINDOWS_WIC_NORVWIC_GUIDS_H
