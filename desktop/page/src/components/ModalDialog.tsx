// The modal dialog every dialog of the page sits in. It never closes itself: the close button
// and Escape ask the owner, who removes it.
import { onCleanup, type JSX } from 'solid-js';

export interface ModalDialogProps {
  title: string;
  onClose: () => void;
  class?: string;
  children?: JSX.Element;
}

export function ModalDialog(props: ModalDialogProps): JSX.Element {
  const opener = document.activeElement;
  let dialog: HTMLDialogElement | undefined;

  queueMicrotask(() => {
    // An owner that removed the dialog at once never shows it.
    if (dialog?.isConnected && !dialog.open) dialog.showModal();
  });

  onCleanup(() => {
    if (dialog?.open) dialog.close();
    if (opener instanceof HTMLElement && opener.isConnected) opener.focus();
  });

  return (
    <dialog
      ref={dialog}
      class={props.class ? `qz-connection-dialog ${props.class}` : 'qz-connection-dialog'}
      aria-label={props.title}
      onCancel={(event) => {
        event.preventDefault();
        props.onClose();
      }}
    >
      <header>
        <h2>{props.title}</h2>
        <button type="button" class="qz-setup-close" aria-label="Close" onClick={() => props.onClose()}>
          ×
        </button>
      </header>
      {props.children}
    </dialog>
  );
}
