// Whether a patch directory is one that only root may change, before anything of it is read,
// run, moved or written.
#pragma once

namespace updt {

// True when szDir (absolute, without links: as getcwd or realpath give it), every entry beneath
// it and what each link there leads to are root's and writable by no one else (kit's
// WhyOthersMayChange), the patch's programs are regular files, and every directory above them
// is root's and kept by the sticky bit if others may write it. No directory of the patch, nor
// szVolume (where the run makes and moves files; none given, not judged), has a default ACL that
// would hand write on what is made there to others (kit's WhyDefaultAclLetsOthersWrite). A link
// that the staging moves (hda1.tgz, indexdb.txz, qelthdpack_img.txz, packages, or one anywhere in
// packages) leads to the same file after the move: it is absolute, or stays inside packages.
// Otherwise logs the first entry that others could change and returns false.
bool OnlyRootMayChange(const char *szDir, const char *szVolume = nullptr);

} // namespace updt
