// Installing gw on a machine over SSH.

export {
  CopyableCommand,
  installErrorNote,
  InstallErrorView,
  MachineInstallForm,
} from "./MachineInstallForm";
