// The controls for updates of the app and of machines' gateways.

export {
  canSyncVersion,
  ErrorText,
  GatewayUpdateControl,
  SyncVersionButton,
  UpdateFailureNotice,
} from "./UpdateControls";
export { UpdateAppButton } from "./UpdateControls";
